#pragma once
// Stop signals: the interrupt (Ctrl+C) and terminate signals.

#include "platform/error.hpp"

namespace vt {

// A plain handler, called in signal context with the signal number.
using SignalHandler = void (*)(int);

// Installs `handler` for the interrupt and the terminate signal, one-shot: each signal's disposition
// returns to the default as the handler is entered, so a second interrupt ends the process at once.
// On Windows the console events stand for the signals: Ctrl+C and Ctrl+Break for the interrupt
// (SIGINT), closing the console, logging off and shutting down for the terminate signal (SIGTERM);
// the handler runs on a thread the system starts, and a second event of a kind ends the process with
// the status of an unhandled Ctrl+C (0xC000013A).
Result<void> install_stop_handler(SignalHandler handler);

#ifdef _WIN32
namespace signals_testing {
// Hands `event` (CTRL_C_EVENT, CTRL_CLOSE_EVENT, ...) to the installed console routine as the system
// would, on the calling thread; the routine's own result. The system itself makes only Ctrl+C and
// Ctrl+Break from inside a program, and not every console makes those.
bool deliver_console_event(unsigned long event);
}  // namespace signals_testing
#endif

}  // namespace vt
