#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string>

#include "common/run_state.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace vt {
namespace {

#ifdef _WIN32

// Each case runs in a child, which the second interrupt ends with the status of an unhandled Ctrl+C.
// The real events are made in a console of the child's own, as a console event reaches every process
// of its console.
TEST(Signals, StopHandlerIsOneShot) {
    const struct {
        const char* mode;
        const char* what;
    } cases[] = {
        // The first Ctrl+C reached the handler once; the second ended the process.
        {"ctrl-c", "a real Ctrl+C, twice"},
        // Ctrl+Break and Ctrl+C are both the interrupt; closing the console is the termination, with a
        // one-shot of its own. No system makes a close event on request, and Wine makes no Ctrl+Break
        // (GenerateConsoleCtrlEvent fails there): the routine gets them directly.
        {"console-events", "Ctrl+Break, close, Ctrl+C handed to the routine"},
    };
    for (const auto& c : cases) {
        auto child = start_process(VT_CHILD_HELPER, {c.mode});
        ASSERT_TRUE(child) << child.error().full();
        EXPECT_EQ(wait_process(*child).value(), 0xC000013Au) << c.what;
    }
}

// The real Ctrl+Break, where the system can make one.
TEST(Signals, CtrlBreakIsTheInterrupt) {
    auto child = start_process(VT_CHILD_HELPER, {"ctrl-break"});
    ASSERT_TRUE(child) << child.error().full();
    const uint32_t status = wait_process(*child).value();
    if (status == 3)
        GTEST_SKIP() << "GenerateConsoleCtrlEvent cannot make a Ctrl+Break here (Wine)";
    EXPECT_EQ(status, 0xC000013Au);
}

#else

// The first stop signal only raises the quit flag; the second of the same kind takes the default
// action and ends the process. Runs in a child, as it ends its process.
void first_sets_flag_second_kills(int sig) {
    if (!install_stop_handler(on_stop_signal))
        _exit(2);
    ::raise(sig);
    if (!quit_flag.load())
        _exit(3);
    ::raise(sig);
    _exit(4);
}

TEST(Signals, StopHandlerIsOneShot) {
    for (int sig : {SIGINT, SIGTERM})
        EXPECT_EXIT(first_sets_flag_second_kills(sig), ::testing::KilledBySignal(sig), "") << sig;
}

TEST(Signals, EachSignalKeepsItsOwnHandlerUntilItFires) {
    EXPECT_EXIT(
        {
            if (!install_stop_handler(on_stop_signal))
                _exit(2);
            ::raise(SIGINT);
            quit_flag.store(false);
            ::raise(SIGTERM);
            _exit(quit_flag.load() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace vt
