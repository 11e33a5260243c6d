#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "pool/devfee.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using D = DevFeeSchedule::Duration;

const MonoTime t0 = MonoTime() + 1000h;  // an injected clock

DevFeeHandle pool_schedule(uint64_t period = 1000) {
    return dev_fee_pool("y71dev", period, t0).value();
}

TEST(DevAddress, InternalRigFlagIsExactlyOne) {
    EXPECT_TRUE(internal_rig_flag("1"));
    for (const char* v : {"1 ", " 1", "true", "0", "", "11"})
        EXPECT_FALSE(internal_rig_flag(std::string(v))) << v;
    EXPECT_FALSE(internal_rig_flag(std::nullopt));
}

TEST(DevAddress, Resolution) {
    const std::string refused =
        "--no-dev-fee is reserved for internal rigs (VESKMINER_INTERNAL=1): the 2% (mining time) dev fee "
        "cannot "
        "be disabled otherwise";
    const std::string unset =
        "dev address not configured (DEV_ADDRESS = « REPLACE_WITH_DEV_ADDRESS »): rebuild with the final "
        "Morvane "
        "address in src/devfee, or pass it with --dev-address <SS58>";
    struct Case {
        std::string builtin;
        std::optional<std::string> given;
        bool no_dev_fee;
        bool internal;
        std::string want;  // the address, "<none>", or the error
    } cases[] = {
        {"y71built", std::nullopt, false, false, "y71built"},
        {"y71built", " y71given\t", false, false, "y71given"},
        {" y71built ", "   ", false, false, "y71built"},
        {"y71built", std::nullopt, true, true, "<none>"},
        {"y71built", "y71given", true, false, refused},
        {"y71built", std::nullopt, true, false, refused},
        {"REPLACE_WITH_DEV_ADDRESS", std::nullopt, false, false, unset},
        {"REPLACE_WITH_DEV_ADDRESS", " ", false, true, unset},
        {"REPLACE_WITH_DEV_ADDRESS", "y71given", false, false, "y71given"},
        {"REPLACE_WITH_DEV_ADDRESS", " REPLACE_WITH_DEV_ADDRESS ", false, false, unset},
        {"", std::nullopt, false, false, unset},
        {"REPLACE_WITH_DEV_ADDRESS", std::nullopt, true, true, "<none>"},
    };
    for (const auto& c : cases) {
        auto r = resolve_dev_address_from(c.builtin, c.given, c.no_dev_fee, c.internal);
        std::string got = !r ? r.error().full() : r->value_or("<none>");
        EXPECT_EQ(got, c.want) << c.builtin << " / " << c.given.value_or("-");
    }
}

TEST(DevAddress, BuiltInAddressIsStoredMasked) {
    EXPECT_EQ(builtin_dev_address(), VT_EXPECTED_DEV_ADDRESS);
    EXPECT_EQ(resolve_dev_address(std::nullopt, true, true).value(), std::nullopt);
    if (builtin_dev_address() == kDevAddressPlaceholder)
        GTEST_SKIP()
            << "the placeholder is in the program anyway; configure VT_DEV_ADDRESS to check the masking";
    std::ifstream lib(VT_POOL_LIBRARY, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(lib)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(VT_EXPECTED_DEV_ADDRESS), std::string::npos);
}

TEST(DevFeeSchedule, PeriodsAndWindows) {
    auto pool = dev_fee_pool("a", 100, t0).value();
    EXPECT_EQ(pool->window, 2s);
    EXPECT_EQ(pool->user_part(), 98s);
    EXPECT_EQ(dev_fee_bridge("a", 100, t0).value()->window, 1s);
    auto dflt = dev_fee_pool("a", 1000, t0).value();
    EXPECT_EQ(dflt->window, 20s);
    EXPECT_EQ(dflt->user_part(), 980s);
    EXPECT_EQ(dev_fee_bridge("a", 1000, t0).value()->user_part(), 990s);

    for (uint64_t bad : {0, 50, 150, 1001}) {
        EXPECT_EQ(dev_fee_pool("a", bad, t0).error().full(),
                  fmt::format(
                      "--dev-fee-period-s {}: the period must be a multiple of 100 s (dev window = period × "
                      "2/100 = 2% exactly)",
                      bad));
    }
    EXPECT_EQ(
        dev_fee_bridge("a", 50, t0).error().full(),
        "--dev-fee-period-s 50: the period must be a multiple of 100 s (dev window = period × 1/100 = 1% "
        "exactly)");
}

// The longest period keeps exact arithmetic; a longer one would wrap as a clock duration (a negative
// period reads as no dev fee, one beyond ~9.2e9 s opened the window after a second) and is refused.
TEST(DevFeeSchedule, LongestPeriodStaysExactAndLongerOnesAreRefused) {
    constexpr uint64_t longest = 3155760000;
    auto s = dev_fee_pool("a", longest, t0).value();
    EXPECT_FALSE(s->is_off());
    EXPECT_EQ(s->window, std::chrono::seconds(longest / 50));
    EXPECT_EQ(s->user_part(), std::chrono::seconds(longest / 50 * 49));
    EXPECT_FALSE(dev_fee_tick(*s, t0 + 1s));
    EXPECT_EQ(time_to_switch(*s, t0 + 1s), D(std::chrono::seconds(longest / 50 * 49 - 1)));
    EXPECT_TRUE(dev_fee_tick(*s, t0 + std::chrono::seconds(longest / 50 * 49)));
    EXPECT_EQ(time_to_switch(*s, t0 + std::chrono::seconds(longest / 50 * 49)),
              D(std::chrono::seconds(longest / 50)));

    for (uint64_t bad : {longest + 100, uint64_t{9300000000}, uint64_t{18446744073709551600u}}) {
        EXPECT_EQ(dev_fee_pool("a", bad, t0).error().full(),
                  fmt::format("--dev-fee-period-s {}: the period must be at most 3155760000 s", bad));
        EXPECT_FALSE(dev_fee_bridge("a", bad, t0).has_value());
    }
}

TEST(DevFeeSchedule, FirstTickInsideTheWindow) {
    auto s = pool_schedule();
    EXPECT_EQ(time_to_switch(*s, t0), D(980s));
    EXPECT_EQ(time_to_switch(*s, t0 + 975s), D(5s));  // the pool thread's lead time
    EXPECT_FALSE(dev_fee_tick(*s, t0 + 979s));
    EXPECT_TRUE(dev_fee_tick(*s, t0 + 985s));
    auto p = s->phases();
    EXPECT_EQ(p.dev_phase, D(0));
    EXPECT_EQ(p.user_phase, D(5s));
    EXPECT_EQ(time_to_switch(*s, t0 + 985s), D(20s));
    EXPECT_EQ(time_to_switch(*s, t0 + 985s + 7500ms), D(12500ms));
    EXPECT_EQ(time_to_switch(*s, t0 + 985s + 30s), D(0));
    // time_to_switch only reads.
    EXPECT_EQ(s->phases().dev_phase, D(0));
    // A clock that goes back credits nothing.
    EXPECT_TRUE(dev_fee_tick(*s, t0 + 900s));
    EXPECT_EQ(time_to_switch(*s, t0 + 800s), D(20s));
}

TEST(DevFeeSchedule, LongGapIsBankedAndWindowsComeBackToBack) {
    auto s = pool_schedule();
    EXPECT_TRUE(dev_fee_tick(*s, t0 + 2000s));
    EXPECT_EQ(s->phases().user_phase, D(1020s));
    EXPECT_TRUE(dev_fee_tick(*s, t0 + 2020s));  // the first window ended, a second follows at once
    EXPECT_EQ(s->phases().user_phase, D(40s));
    EXPECT_EQ(s->phases().dev_phase, D(0));
    EXPECT_FALSE(dev_fee_tick(*s, t0 + 2040s));
    EXPECT_EQ(time_to_switch(*s, t0 + 2040s), D(940s));
}

TEST(DevFeeSchedule, SplitIsExactWhateverTheTickRate) {
    for (auto step : {D(100ms), D(333ms), D(7s), D(45s)}) {
        auto s = pool_schedule(100);
        D dev{0};
        MonoTime now = t0;
        bool in_dev = false;
        while (now < t0 + 10000s) {
            now += step;
            if (in_dev)
                dev += step;  // the time until this tick was mined for the fee
            in_dev = dev_fee_tick(*s, now);
        }
        // 100 periods of 100 s: 200 s of dev fee, give or take one step.
        EXPECT_LE(std::chrono::abs(dev - D(200s)), step) << step.count();
    }
}

TEST(DevFeeSchedule, OffScheduleAndBanner) {
    auto off = dev_fee_off(t0);
    EXPECT_TRUE(off->is_off());
    auto no_address = dev_fee_pool(std::nullopt, 1000, t0).value();
    for (const auto& s : {off, no_address}) {
        EXPECT_FALSE(dev_fee_tick(*s, t0 + 990s));
        EXPECT_FALSE(dev_fee_tick(*s, t0 + 5000s));
        EXPECT_EQ(time_to_switch(*s, t0 + 5000s), std::nullopt);
        EXPECT_EQ(dev_fee_banner(*s),
                  "dev fee: DISABLED (VESKMINER_INTERNAL=1 + --no-dev-fee, internal rig)");
    }
    EXPECT_EQ(dev_fee_banner(*pool_schedule()), "dev fee: 2% (mining time)");
    EXPECT_EQ(dev_fee_banner(*dev_fee_bridge("a", 1000, t0).value()), "dev fee: 1% (mining time)");
}

TEST(DevFeeSchedule, TicksAndQueriesFromSeveralThreads) {
    auto s = pool_schedule(100);
    std::atomic<int64_t> clock_ms{0};
    auto now = [&] { return t0 + std::chrono::milliseconds(clock_ms.load()); };
    std::thread ticker([&] {
        for (int i = 0; i < 20000; ++i) {
            clock_ms += 10;
            dev_fee_tick(*s, now());
        }
    });
    for (int i = 0; i < 20000; ++i) {
        auto left = time_to_switch(*s, now());
        ASSERT_TRUE(left);
        ASSERT_LE(*left, D(98s));
    }
    ticker.join();
    dev_fee_tick(*s, t0 + 200s);
    auto p = s->phases();
    // 200 s = two whole periods: back at the start of a user's part.
    EXPECT_FALSE(p.in_dev);
    EXPECT_EQ(p.user_phase + p.dev_phase, D(0));
}

}  // namespace
}  // namespace vt
