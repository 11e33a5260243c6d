#include <gtest/gtest.h>

#include <string>

#include "common/console.hpp"
#include "app/run_loop.hpp"

namespace vt {
namespace {

class StatsText : public ::testing::Test {
  protected:
    void SetUp() override { console_testing::reset_color_switch(); }
    void TearDown() override { console_testing::reset_color_switch(); }
};

TEST_F(StatsText, GpuPartForms) {
    set_colors_enabled(false);
    struct Case {
        double rate;
        uint64_t busy;
        std::optional<PowerReading> power;
        std::string part;
    };
    const Case cases[] = {
        // 150 W: 1234.5 / 150 = 8.23 MH/s/W; the limit is not shown.
        {1234.56, 975, PowerReading{150000, 250000, 2520},
         "GPU3 1234.6 [150 W 8.23 MH/s/W 2520 MHz busy 97.5%]"},
        {12.0, 0, PowerReading{99600, 0, 0}, "GPU3 12.0 [100 W 0.12 MH/s/W 0 MHz]"},
        // A power draw of 0 W falls back to the short form, like a failed reading.
        {5.0, 1000, PowerReading{0, 250000, 2520}, "GPU3 5.0 [busy 100.0%]"},
        {5.0, 1, std::nullopt, "GPU3 5.0 [busy 0.1%]"},
        {0.0, 0, std::nullopt, "GPU3 0.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gpu_stats_part(3, c.rate, c.busy, c.power), c.part);
    EXPECT_EQ(busy_text(0), "");
    EXPECT_EQ(busy_text(333), " busy 33.3%");
}

TEST_F(StatsText, LinePlainWithoutColour) {
    set_colors_enabled(false);
    MinerStats s;
    bump(s.user.accepted, 12);
    bump(s.user.rejected, 1);
    bump(s.user.stale, 2);
    bump(s.user.duplicates, 3);
    bump(s.user.blocks, 4);
    bump(s.user.late, 5);
    bump(s.dedup, 6);
    bump(s.abandoned, 7);
    bump(s.queue_full, 8);
    bump(s.gpu_mismatch, 9);
    bump(s.net_errors, 10);
    // The dev-fee lane is counted but never shown.
    bump(s.dev.accepted, 100);
    StatsFigures f{3.26, {"GPU0 1.2", "GPU2 2.0 [busy 50.0%]"}, 11, "42 (y7) diff 1000", 61};
    EXPECT_EQ(
        stats_line(f, s),
        "[stats] 3.3 MH/s (GPU0 1.2, GPU2 2.0 [busy 50.0%]) | accepted 12 rejected 1 stale 2 duplicates 3 "
        "(dedup 6) abandoned 7 (queue full 8) | queue 11 | blocks 4 (late 5) | job 42 (y7) diff 1000 | "
        "GPU≠host 9 | net err 10 | 61 s");

    MinerStats zero;
    StatsFigures none{0.0, {"GPU0 0.0"}, 0, std::nullopt, 0};
    EXPECT_EQ(
        stats_line(none, zero),
        "[stats] 0.0 MH/s (GPU0 0.0) | accepted 0 rejected 0 stale 0 duplicates 0 (dedup 0) abandoned 0 "
        "(queue full 0) | queue 0 | blocks 0 (late 0) | job NONE | GPU≠host 0 | net err 0 | 0 s");
}

TEST_F(StatsText, LineColoursMarkProblemsOnlyWhenThereAreAny) {
    set_colors_enabled(true);
    auto styled = [](const std::string& text, std::string_view colour, bool bold = false) {
        return paint_styled(text, colour, bold);
    };
    MinerStats s;
    bump(s.user.accepted, 1);
    bump(s.user.stale, 1);
    bump(s.user.blocks, 2);
    StatsFigures f{1.0, {"GPU0 1.0"}, 0, std::nullopt, 5};
    const std::string expected =
        "[stats] " + styled("1.0 MH/s", color::cream, true) + " (GPU0 1.0) | accepted " +
        styled("1", color::green) + " rejected " + styled("0", color::grey) + " stale " +
        styled("1", color::red) + " duplicates " + styled("0", color::grey) +
        " (dedup 0) abandoned 0 (queue full 0) | queue 0 | blocks " + styled("2", color::hot) +
        " (late 0) | job NONE | GPU≠host 0 | net err 0 | 5 s";
    EXPECT_EQ(stats_line(f, s), expected);

    bump(s.user.rejected, 1);
    bump(s.user.duplicates, 1);
    const std::string line = stats_line(f, s);
    EXPECT_NE(line.find("rejected " + styled("1", color::red)), std::string::npos);
    EXPECT_NE(line.find("duplicates " + styled("1", color::orange)), std::string::npos);
}

TEST_F(StatsText, SummaryAverageAndWholeSeconds) {
    set_colors_enabled(false);
    MinerStats s;
    bump(s.user.accepted, 3);
    bump(s.user.blocks, 1);
    bump(s.dedup, 2);
    bump(s.gpu_mismatch, 4);
    EXPECT_EQ(summary_line(25'000'000, 2.5, s),
              "summary: 25000000 hashes in 2 s (10.0 MH/s avg) | accepted 3 rejected 0 stale 0 duplicates 0 "
              "(dedup 2) abandoned 0 (queue full 0) | blocks 1 | GPU≠host 4");
    // No time at all: the average divides by 1e-9 s rather than by zero.
    EXPECT_EQ(
        summary_line(0, 0.0, MinerStats{}),
        "summary: 0 hashes in 0 s (0.0 MH/s avg) | accepted 0 rejected 0 stale 0 duplicates 0 (dedup 0) "
        "abandoned 0 (queue full 0) | blocks 0 | GPU≠host 0");
}

}  // namespace
}  // namespace vt
