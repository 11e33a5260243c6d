#include <windows.h>

#include "platform/os_error.hpp"
#include "platform/win_text.hpp"

namespace vt {

// Windows error codes (GetLastError). The system's texts end with a period and a line end; both go,
// so that they read like the POSIX texts inside a longer message ("mkdir {}: {}").
std::string os_error_text(int code) {
    wchar_t buf[512];
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(code), 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
    std::string text = to_utf8(std::wstring_view(buf, n));
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? fmt::format("error {}", code) : text;
}

Error os_error(int code) {
    return Error(os_error_text(code));
}

Error last_os_error() {
    return os_error(static_cast<int>(::GetLastError()));
}

}  // namespace vt
