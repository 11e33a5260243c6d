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

// The event is made in a child with a console of its own (see the child helper): a console event
// reaches every process of a console. Not tested here: Ctrl+Break, which Wine cannot generate
// (GenerateConsoleCtrlEvent fails), and closing the console, which cannot be made from inside it.
TEST(Signals, StopHandlerIsOneShot) {
    auto child = start_process(VT_CHILD_HELPER, {"ctrl-c"});
    ASSERT_TRUE(child) << child.error().full();
    // The first event reached the handler once; the second ended the process as an unhandled Ctrl+C
    // does.
    EXPECT_EQ(wait_process(*child).value(), 0xC000013Au);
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
