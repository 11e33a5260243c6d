#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/run_state.hpp"
#include "platform/signals.hpp"

namespace vt {
namespace {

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

}  // namespace
}  // namespace vt
