#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/os.hpp"
#include "platform/os_error.hpp"
#include "platform/win_text.hpp"

namespace vt {

// The process environment block is the one the driver and the children see; the C runtime keeps a
// copy of its own (read by getenv), which env_set and env_unset keep in step.
std::optional<std::string> env_get(const std::string& name) {
    const std::wstring wname = to_wide(name);
    std::wstring value(128, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n =
            ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        // 0 is both "absent" and "set to the empty text"; only the error code tells them apart.
        if (n == 0)
            return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
        if (n < value.size()) {
            value.resize(n);
            return to_utf8(value);
        }
        value.resize(n);  // n counts the terminating zero when the buffer was too small
    }
}

bool env_present(const std::string& name) {
    return env_get(name).has_value();
}

void env_set(const std::string& name, const std::string& value) {
    const std::wstring wname = to_wide(name);
    const std::wstring wvalue = to_wide(value);
    // The runtime cannot hold an empty value ("NAME=" removes it there), so it goes first and the
    // environment block, which can, is written last.
    ::_wputenv((wname + L"=" + wvalue).c_str());
    ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

void env_unset(const std::string& name) {
    const std::wstring wname = to_wide(name);
    ::_wputenv((wname + L"=").c_str());
    ::SetEnvironmentVariableW(wname.c_str(), nullptr);
}

namespace {

// A console, not a file, a pipe or the NUL device (which is a character device too).
bool is_console(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR &&
           ::GetConsoleMode(h, &mode);
}

}  // namespace

bool stdout_is_terminal() {
    return is_console(STD_OUTPUT_HANDLE);
}
bool stderr_is_terminal() {
    return is_console(STD_ERROR_HANDLE);
}

TimeOfDay local_time_of_day() {
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    return TimeOfDay{t.wHour, t.wMinute, t.wSecond};
}

Result<void> os_random_bytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ULONG want = static_cast<ULONG>(std::min<size_t>(out.size() - done, ULONG_MAX));
        const NTSTATUS status =
            ::BCryptGenRandom(nullptr, out.data() + done, want, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status))
            return fail("BCryptGenRandom failed: status 0x{:08X}", static_cast<uint32_t>(status));
        done += want;
    }
    return {};
}

}  // namespace vt
