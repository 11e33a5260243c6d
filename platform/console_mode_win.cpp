#include <windows.h>

#include <cstdlib>

#include "platform/console_mode.hpp"

namespace vt {
namespace {

HANDLE handle_of(StdStream s) {
    return ::GetStdHandle(s == StdStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The code page belongs to the console, which outlives the program (the user's shell keeps it).
UINT previous_output_cp = 0;

}  // namespace

std::optional<uint32_t> console_get_mode(StdStream stream) {
    DWORD mode = 0;
    if (!::GetConsoleMode(handle_of(stream), &mode))
        return std::nullopt;
    return static_cast<uint32_t>(mode);
}

bool console_set_mode(StdStream stream, uint32_t mode) {
    return ::SetConsoleMode(handle_of(stream), mode) != 0;
}

void console_use_utf8() {
    previous_output_cp = ::GetConsoleOutputCP();
    if (previous_output_cp == 0 || previous_output_cp == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8))
        return;
    std::atexit([] { ::SetConsoleOutputCP(previous_output_cp); });
}

}  // namespace vt
