#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "common/run_state.hpp"

namespace vt {
namespace {

TEST(RunState, CountersStartAtZeroAndLanesAreSeparate) {
    auto stats = miner_stats_new();
    bump(stats->lane(1).accepted);
    bump(stats->lane(1).accepted, 4);
    bump(stats->lane(0).stale);
    EXPECT_EQ(read(stats->dev.accepted), 5u);
    EXPECT_EQ(read(stats->user.accepted), 0u);  // dev-fee results never reach the user's figures
    EXPECT_EQ(read(stats->user.stale), 1u);
    EXPECT_EQ(read(stats->abandoned), 0u);

    auto gpus = zeroed_counters({3, 7, 9});
    ASSERT_EQ(gpus->size(), 3u);
    for (auto& c : *gpus)
        EXPECT_EQ(read(c), 0u);
}

TEST(RunState, FlagsRiseOnce) {
    auto stop = stop_flag_new();
    EXPECT_FALSE(flag_up(*stop));
    EXPECT_FALSE(raise_flag(*stop));
    EXPECT_TRUE(raise_flag(*stop));
    EXPECT_TRUE(flag_up(*stop));
}

TEST(RunState, StopSignalRaisesQuitFlag) {
    ASSERT_FALSE(flag_up(quit_flag));
    auto previous = std::signal(SIGTERM, on_stop_signal);
    std::raise(SIGTERM);
    std::signal(SIGTERM, previous);
    EXPECT_TRUE(flag_up(quit_flag));
}

TEST(RunState, ConcurrentAddsAreNotLost) {
    auto stats = miner_stats_new();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                bump(stats->dedup);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(read(stats->dedup), 40000u);
}

}  // namespace
}  // namespace vt
