#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include "platform/win_text.hpp"
#endif

#include "platform/program_args.hpp"

namespace vt {

ProgramArgs::ProgramArgs(int argc, char** argv) {
#ifdef _WIN32
    int count = 0;
    if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            args_.push_back(to_utf8(wide[i]));
        ::LocalFree(wide);
    } else {
        args_.assign(argv, argv + argc);
    }
#else
    args_.assign(argv, argv + argc);
#endif
    for (const std::string& a : args_)
        pointers_.push_back(a.c_str());
    pointers_.push_back(nullptr);
}

}  // namespace vt
