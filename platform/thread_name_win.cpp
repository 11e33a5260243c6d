#include <windows.h>

#include "platform/thread_name.hpp"
#include "platform/win_text.hpp"

// In mingw-w64's import library but in none of its headers.
extern "C" __declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);

namespace vt {

void set_current_thread_name(std::string_view name) {
    // Only debuggers and process tools show the name: a failure is of no consequence.
    ::SetThreadDescription(::GetCurrentThread(), to_wide(name).c_str());
}

}  // namespace vt
