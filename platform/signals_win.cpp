#include <windows.h>

#include <atomic>
#include <csignal>

#include "platform/os_error.hpp"
#include "platform/signals.hpp"

namespace vt {
namespace {

// The exit status Windows gives a process ended by Ctrl+C.
constexpr UINT kControlCExit = 0xC000013Au;

std::atomic<SignalHandler> stop_handler{nullptr};
// One-shot per kind, as each POSIX signal is: [0] interrupt (Ctrl+C, Ctrl+Break), [1] terminate.
std::atomic<bool> fired[2];

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
    int kind = 0;
    int signal_number = SIGINT;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            kind = 1;
            signal_number = SIGTERM;
            break;
        default:
            return FALSE;
    }
    SignalHandler handler = stop_handler.load();
    if (!handler)
        return FALSE;
    // The second event of a kind takes the default action at once, without running exit handlers that
    // could wait on threads still at work.
    if (fired[kind].exchange(true))
        ::TerminateProcess(::GetCurrentProcess(), kControlCExit);
    handler(signal_number);
    // The system ends the process as soon as a close, log-off or shut-down handler returns: waiting
    // here gives the orderly shutdown the few seconds the system allows, and the program's own exit
    // ends this thread.
    if (kind == 1)
        ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

Result<void> install_stop_handler(SignalHandler handler) {
    stop_handler.store(handler);
    fired[0].store(false);
    fired[1].store(false);
    // The system would call a routine registered twice twice.
    static const DWORD registration_error =
        ::SetConsoleCtrlHandler(on_console_event, TRUE) ? ERROR_SUCCESS : ::GetLastError();
    if (registration_error != ERROR_SUCCESS)
        return std::unexpected(os_error(static_cast<int>(registration_error)));
    return {};
}

namespace signals_testing {

bool deliver_console_event(unsigned long event) {
    return on_console_event(event) != FALSE;
}

}  // namespace signals_testing

}  // namespace vt
