#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "platform/console_mode.hpp"
#include "platform/os.hpp"

namespace vt {
namespace {

std::string styled(std::string_view text, std::string_view colour, bool bold = false) {
    return paint_styled(text, colour, bold);
}

// Captures every write of the console and fixes the clock at 07:05:09 (counting its reads).
class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        console_testing::reset_color_switch();
        console_testing::set_sink([this](std::string_view s) { writes.emplace_back(s); });
        console_testing::set_clock([this] {
            ++clock_reads;
            return TimeOfDay{7, 5, 9};
        });
    }
    void TearDown() override {
        console_testing::set_sink({});
        console_testing::set_clock({});
        console_testing::reset_color_switch();
    }
    static std::string stamped(std::string_view body) {
        return styled("07:05:09", color::dim) + " " + std::string(body) + "\n";
    }

    std::vector<std::string> writes;
    int clock_reads = 0;
};

TEST_F(Console, PaintFollowsTheSwitch) {
    set_colors_enabled(true);
    EXPECT_EQ(paint("x", color::red), "\x1b[38;2;214;62;0mx\x1b[0m");
    EXPECT_EQ(paint_bold("x", color::hot), "\x1b[1m\x1b[38;2;255;77;0mx\x1b[0m");
    EXPECT_EQ(paint("x", ""), "x");
    EXPECT_EQ(paint_bold("x", ""), "x");

    console_testing::reset_color_switch();
    set_colors_enabled(false);
    EXPECT_EQ(paint("x", color::red), "x");
    EXPECT_EQ(paint_bold("x", color::hot), "x");
    EXPECT_EQ(paint_styled("x", color::green, false), "\x1b[38;2;95;208;126mx\x1b[0m");
}

struct HighlightCase {
    const char* line;
    std::string body;
};

TEST_F(Console, HighlightingRules) {
    const std::string pre = styled("9", color::green);
    const HighlightCase cases[] = {
        // 1: already coloured by the caller
        {"\x1b[1mready", "\x1b[1mready"},
        // 2: failures win over every later rule
        {"ERROR: boom", styled("ERROR: boom", color::red, true)},
        {"Error in config", styled("Error in config", color::red, true)},
        {"[pool] share Failed : x", styled("[pool] share Failed : x", color::red, true)},
        {"GPU0 digest MISMATCH", styled("GPU0 digest MISMATCH", color::red, true)},
        {"refusing to mine", styled("refusing to mine", color::red, true)},
        {"  an error later", styled("  an error later", color::grey)},
        // 3: self-test success
        {"   selftest OK GPU0", styled("   selftest OK GPU0", color::green, true)},
        {"SELFTEST OK all", styled("SELFTEST OK all", color::green, true)},
        {"  SELFTEST OK all", styled("  SELFTEST OK all", color::grey)},
        {"selftest ok", styled("selftest ok", color::grey)},
        // 4: indented key/value rows split at the first separator
        {"  [GPU0] a : b : c", styled("  [GPU0] a", color::grey) + styled(" : b : c", color::green)},
        {"  [key]: value", styled("  [key]", color::grey) + styled(": value", color::green)},
        {"  [a:b]: c", styled("  [a:b]", color::grey) + styled(": c", color::green)},
        {"  [none here]", styled("  [none here]", color::grey)},
        // 5: tags; the rest splits at the last " : "
        {"[tune] GPU0 x : y : z", styled("[tune]", color::orange) + styled(" GPU0 x : y : ", color::grey) +
                                      styled("z", color::cream, true)},
        {"[pool] connected", styled("[pool]", color::dim) + styled(" connected", color::grey)},
        {"[stats] 1.0 MH/s", styled("[stats]", color::hot, true) + styled(" 1.0 MH/s", color::grey)},
        {"[Pool] x", styled("[Pool]", color::orange, true) + styled(" x", color::grey)},
        {"[]", styled("[]", color::orange, true) + styled("", color::grey)},
        {"[a]b]", styled("[a]", color::orange, true) + styled("b]", color::grey)},
        // 6, 7
        {"[no close", styled("[no close", color::grey)},
        {"GPU0 : RTX", styled("GPU0 : RTX", color::cream, true)},
        {"hello\r", styled("hello\r", color::grey)},
    };
    set_colors_enabled(true);
    for (const auto& c : cases) {
        writes.clear();
        log_line(c.line);
        ASSERT_EQ(writes.size(), 1u) << c.line;
        EXPECT_EQ(writes[0], stamped(c.body)) << c.line;
    }

    // A tagged line whose rest the caller painted keeps that rest as it is.
    writes.clear();
    log_line("[stats] rate " + pre);
    EXPECT_EQ(writes.at(0), stamped(styled("[stats]", color::hot, true) + " rate " + pre));
}

TEST_F(Console, ColourOffWritesTheMessageAsOnePiece) {
    set_colors_enabled(false);
    for (const char* message : {"ERROR: x", "[stats] a : b", "one\ntwo\nthree", "", "ends\n"}) {
        writes.clear();
        log_line(message);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], std::string(message) + "\n");
    }
    EXPECT_EQ(clock_reads, 0);
}

TEST_F(Console, ColourOnSplitsLinesAndSharesOneStamp) {
    set_colors_enabled(true);
    int n = 0;
    console_testing::set_clock([&n] {
        ++n;
        return TimeOfDay{23, 59, n};
    });
    log_line("GPU0 a\n   \n\xe3\x80\x80\nhello\n");
    const std::string stamp = styled("23:59:01", color::dim) + " ";
    std::vector<std::string> expected = {
        stamp + styled("GPU0 a", color::cream, true) + "\n",
        "\n",  // spaces only
        "\n",  // an ideographic space is white space too
        stamp + styled("hello", color::grey) + "\n",
        "\n",  // the empty piece after the final line feed
    };
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(n, 1);

    writes.clear();
    log_line("");
    EXPECT_EQ(writes, std::vector<std::string>{"\n"});
}

TEST_F(Console, ShortenMiddle) {
    std::string e10;
    for (int i = 0; i < 10; ++i)
        e10 += "é";
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"abcdefghij0123456789", "abcdefghij0123456789"},
        {"abcdefghij0123456789X", "abcdefghij…3456789X"},
        // a cut inside a character keeps whole characters only
        {"a" + e10, "aéééé…éééé"},
        {e10 + "a", "ééééé…éééa"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shorten_middle(c.in), c.out) << c.in;
    EXPECT_EQ(shorten_middle("abcdefghij0123456789X").size(), 21u);
}

TEST_F(Console, BlockFoundBanner) {
    set_colors_enabled(false);
    block_found_banner("height 7");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], "\n  ★  BLOCK FOUND  ★  height 7\n\n");

    console_testing::reset_color_switch();
    set_colors_enabled(true);
    writes.clear();
    block_found_banner("h");
    EXPECT_EQ(writes.at(0), "\n" + styled("  ★  BLOCK FOUND  ★  h", color::hot, true) + "\n\n");
    EXPECT_EQ(clock_reads, 0);
}

TEST_F(Console, BannerLayout) {
    const BannerRows rows = {
        {{"Pool", "p"}, {"Address", "a"}, {"Worker", "w"}, {"Cards", "c"}, {"Kernel", "k"}}};
    set_colors_enabled(false);
    print_banner("T", "V", rows);
    ASSERT_EQ(writes.size(), 14u);
    EXPECT_EQ(writes[0], "\n");
    for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(writes[i].starts_with("  ")) << writes[i];
        EXPECT_TRUE(writes[i].ends_with("\n"));
        EXPECT_EQ(writes[i].find('\x1b'), std::string::npos);
    }
    EXPECT_TRUE(writes[2].ends_with("   Vesk Talon Y7\n")) << writes[2];
    EXPECT_TRUE(writes[3].ends_with("   T\n")) << writes[3];
    EXPECT_TRUE(writes[4].ends_with("   V\n")) << writes[4];
    EXPECT_EQ(writes[7], "\n");
    EXPECT_EQ(writes[8], "  Pool        p\n");
    EXPECT_EQ(writes[9], "  Address     a\n");
    EXPECT_EQ(writes[12], "  Kernel      k\n");
    EXPECT_EQ(writes[13], "\n");

    console_testing::reset_color_switch();
    set_colors_enabled(true);
    writes.clear();
    print_banner("T", "V", rows);
    ASSERT_EQ(writes.size(), 14u);
    EXPECT_TRUE(writes[1].starts_with("  \x1b[1m\x1b[38;2;255;77;0m█")) << writes[1];
    EXPECT_TRUE(writes[2].ends_with("   " + styled("Vesk Talon Y7", color::cream, true) + "\n"));
    EXPECT_TRUE(writes[3].ends_with("   " + styled("T", color::cream) + "\n"));
    EXPECT_TRUE(writes[4].ends_with("   " + styled("V", color::grey) + "\n"));
    EXPECT_EQ(writes[8], "  " + styled("Pool        ", color::grey) + styled("p", color::cream) + "\n");

    // Every row of letters has the same width, so the texts beside them line up.
    const std::string open = std::string(color::bold) + std::string(color::hot);
    for (int i = 1; i <= 6; ++i) {
        size_t from = writes[i].find(open) + open.size();
        std::string letters = writes[i].substr(from, writes[i].find(color::reset) - from);
        size_t width = 0;
        for (unsigned char ch : letters)
            width += (ch & 0xC0) != 0x80;
        EXPECT_EQ(width, 33u) << writes[i];
    }
}

// ---- the colour switch itself, decided by the automatic rule ----

TEST_F(Console, ReadBeforeSetDecidesAndLaterSetIsIgnored) {
    env_set("NO_COLOR", "");
    EXPECT_FALSE(colors_enabled());
    set_colors_enabled(true);
    EXPECT_FALSE(colors_enabled());
    env_unset("NO_COLOR");

    console_testing::reset_color_switch();
    set_colors_enabled(true);
    set_colors_enabled(false);
    EXPECT_TRUE(colors_enabled());
}

#ifdef _WIN32
// The rule's cases below rewire the standard streams to a POSIX pseudo-terminal or file in a forked
// death-test child; a Windows child has neither fork nor a pseudo-terminal to stand in for a console.
constexpr const char* kNoTerminal =
    "needs a pseudo-terminal as the console of a forked child (POSIX only; the Windows console calls are "
    "covered by the platform suite)";
TEST(ConsoleAutomaticRule, TerminalTurnsColoursOn) {
    GTEST_SKIP() << kNoTerminal;
}
TEST(ConsoleAutomaticRule, NoColorOrRedirectedOutputTurnsColoursOff) {
    GTEST_SKIP() << kNoTerminal;
}
TEST(ConsoleVtMode, ErrorStreamIsHandledWhenOutputIsAFile) {
    GTEST_SKIP() << kNoTerminal;
}
#else
// A pseudo-terminal slave, to stand in for a console.
int open_terminal() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    return open(ptsname(master), O_RDWR | O_NOCTTY);
}

int open_file() {
    char path[] = "/tmp/console_test_XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    return fd;
}

// The automatic rule depends on the real standard streams, so it runs in child processes that
// rewire them.
TEST(ConsoleAutomaticRule, TerminalTurnsColoursOn) {
    EXPECT_EXIT(
        {
            unsetenv("NO_COLOR");
            dup2(open_terminal(), STDOUT_FILENO);
            console_testing::reset_color_switch();
            bool on = colors_enabled();
            auto mode = console_get_mode(StdStream::output);
            _exit(on && mode && (*mode & kEnableVirtualTerminalProcessing) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleAutomaticRule, NoColorOrRedirectedOutputTurnsColoursOff) {
    EXPECT_EXIT(
        {
            setenv("NO_COLOR", "", 1);
            dup2(open_terminal(), STDOUT_FILENO);
            console_testing::reset_color_switch();
            _exit(colors_enabled() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            unsetenv("NO_COLOR");
            dup2(open_file(), STDOUT_FILENO);
            console_testing::reset_color_switch();
            _exit(colors_enabled() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleVtMode, ErrorStreamIsHandledWhenOutputIsAFile) {
    EXPECT_EXIT(
        {
            dup2(open_file(), STDOUT_FILENO);
            dup2(open_terminal(), STDERR_FILENO);
            bool ok = enable_vt_mode();
            auto err = console_get_mode(StdStream::error);
            bool out_absent = !console_get_mode(StdStream::output).has_value();
            _exit(ok && out_absent && err && (*err & kEnableVirtualTerminalProcessing) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace vt
