#include <windows.h>

#include "platform/dynlib.hpp"
#include "platform/win_text.hpp"

namespace vt {

LibraryHandle library_open(const std::string& name) {
    return reinterpret_cast<LibraryHandle>(::LoadLibraryW(to_wide(name).c_str()));
}

void* library_symbol(LibraryHandle lib, const char* name) {
    if (!lib)
        return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}

}  // namespace vt
