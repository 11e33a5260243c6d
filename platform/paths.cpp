#include "platform/paths.hpp"

namespace vt {

std::string path_join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty()) {
        const char last = out.back();
#ifdef _WIN32
        const bool ends_open = last == '\\' || last == '/' || (out.size() == 2 && last == ':');
#else
        const bool ends_open = last == '/';
#endif
        if (!ends_open)
            out.push_back(kPathSeparator);
    }
    out += name;
    return out;
}

}  // namespace vt
