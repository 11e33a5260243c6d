// The auto-tune and the cache look-ups: scripted rates for the choices, softgpu for the device queries
// and real measurements (devices 0: 8.6 with 2 SMs, 1: 8.9 with 2, 2: 12.0 with 4 whose power limit
// NVML cannot read).

#include "engine/tune.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "gpu_host/gpu_host.h"
#include "tests/support/console_capture.hpp"
#include "tests/support/softgpu_switches.hpp"

namespace vt {
namespace {

// GoogleTest's regular expressions are POSIX on Linux but a reduced dialect without brackets on
// Windows; these use the standard library's (ECMAScript) everywhere.
MATCHER_P(FullMatch, pattern, "matches " + std::string(pattern)) {
    return std::regex_match(std::string(arg), std::regex(pattern));
}
MATCHER_P(HasMatch, pattern, "contains a match of " + std::string(pattern)) {
    return std::regex_search(std::string(arg), std::regex(pattern));
}

using K = KernelKind;
using G = LaunchGeometry;

using test::ConsoleCapture;

// A device whose measurements return scripted rates, in order per (variant, geometry).
struct ScriptedDevice {
    std::vector<K> offered = {K::energy, K::compact};
    std::map<K, uint32_t> max_threads = {
        {K::energy, 256}, {K::compact, 256}, {K::prime, 1024}, {K::y7s, 896}};
    std::map<K, G> defaults = {{K::energy, {256, 256, 2}},
                               {K::compact, {256, 256, 2}},
                               {K::prime, {64, 1024, 2}},
                               {K::y7s, {2, 896, 256}}};
    std::map<std::pair<K, std::tuple<uint32_t, uint32_t, uint32_t>>, std::deque<Result<double>>> rates;
    double sweep_rate = 1.0;  // any geometry without a script
    std::vector<std::string> calls;

    void script(K v, G g, std::vector<Result<double>> r) {
        auto& q = rates[{v, {g.blocks, g.threads, g.iters}}];
        q.insert(q.end(), r.begin(), r.end());
    }

    TuneProbe probe() {
        return TuneProbe{
            .variants = [this]() -> Result<std::vector<K>> { return offered; },
            .max_threads = [this](K v) { return max_threads.at(v); },
            .default_geometry = [this](K v) { return defaults.at(v); },
            .measure = [this](K v, const G& g, double warmup, double measure) -> Result<double> {
                calls.push_back(fmt::format("{} {}x{}x{} {}+{}", kernel_name(v), g.blocks, g.threads, g.iters,
                                            warmup, measure));
                auto it = rates.find({v, {g.blocks, g.threads, g.iters}});
                if (it == rates.end() || it->second.empty())
                    return sweep_rate;
                Result<double> r = it->second.front();
                it->second.pop_front();
                return r;
            },
        };
    }

    Result<Tuning> tune(K forced = K::automatic, std::optional<G> forced_geometry = std::nullopt,
                        int32_t sm_count = 2) {
        return autotune_with(probe(), 3, "Card", sm_count, forced, forced_geometry, TuneTimes{});
    }
};

TEST(SweepCandidates, ByVariantAndMultiprocessors) {
    EXPECT_EQ(sweep_candidates(K::energy, 1024, 4),
              (std::vector<G>{{128, 1024, 4}, {256, 1024, 1}, {512, 256, 2}, {256, 256, 2}, {512, 256, 4}}));
    EXPECT_EQ(sweep_candidates(K::prime, 1024, 0), sweep_candidates(K::energy, 1024, 1));
    const std::vector<G> narrow{{128, 256, 2}, {256, 256, 4}, {512, 256, 2}, {128, 256, 4}, {512, 256, 4}};
    EXPECT_EQ(sweep_candidates(K::energy, 256, 2), narrow);
    EXPECT_EQ(sweep_candidates(K::compact, 1024, 2), narrow);
    EXPECT_EQ(sweep_candidates(K::y7s, 896, 80),
              (std::vector<G>{{80, 896, 128}, {80, 896, 512}, {160, 896, 128}}));
    EXPECT_EQ(sweep_candidates(K::y7s, 896, 100000),
              (std::vector<G>{{100000, 896, 1}, {100000, 896, 1}, {200000, 896, 128}}));
}

TEST(Autotune, RaceThenSweep) {
    ScriptedDevice dev;
    dev.script(K::energy, {256, 256, 2}, {100.0});
    dev.script(K::compact, {256, 256, 2}, {120.0});
    dev.script(K::compact, {128, 256, 2}, {120.0 * 1.003});  // exactly 0.3 % better: not enough
    dev.script(K::compact, {256, 256, 4}, {121.0});
    dev.script(K::compact, {512, 256, 2}, {120.5});  // better than the race, not than 121
    dev.script(K::compact, {512, 256, 4}, {50.0});
    ConsoleCapture console;
    const Result<Tuning> t = dev.tune();
    ASSERT_TRUE(t.has_value()) << t.error().full();
    EXPECT_EQ(t->variant, "compact");
    EXPECT_EQ(t->geometry(), (G{256, 256, 4}));
    EXPECT_EQ(t->mhs, 121.0);
    EXPECT_EQ(t->version, "1.1.0");
    EXPECT_THAT(t->measured, FullMatch("unix [1-9][0-9]* on Card"));
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"energy 256x256x2 0.8+2.5", "compact 256x256x2 0.8+2.5",
                                                   "compact 128x256x2 0.6+1.8", "compact 256x256x4 0.6+1.8",
                                                   "compact 512x256x2 0.6+1.8", "compact 128x256x4 0.6+1.8",
                                                   "compact 512x256x4 0.6+1.8"}));
    EXPECT_EQ(console.text(),
              "[tune] GPU3 energy  256×256×2 : 100.0 MH/s\n"
              "[tune] GPU3 compact 256×256×2 : 120.0 MH/s\n"
              "[tune] GPU3 compact 128×256×2 : 120.4 MH/s\n"
              "[tune] GPU3 compact 256×256×4 : 121.0 MH/s\n"
              "[tune] GPU3 compact 512×256×2 : 120.5 MH/s\n"
              "[tune] GPU3 compact 128×256×4 : 1.0 MH/s\n"
              "[tune] GPU3 compact 512×256×4 : 50.0 MH/s\n");
}

TEST(Autotune, SearchVariantWinsOnlyOnAFreshPair) {
    const G e{256, 256, 2}, y{2, 896, 256};
    struct Case {
        const char* name;
        std::vector<Result<double>> holder;  // energy: race, then again
        std::vector<Result<double>> challenger;
        const char* winner;
        double mhs;
        const char* last_line;
    };
    const Case cases[] = {
        // The better challenger run is exactly 0.99 of the holder's second run: it wins, at its lower run.
        {"at the margin",
         {100.0, 100.0},
         {0.99 * 100.0, 98.0},
         "y7s",
         98.0,
         "[tune] GPU3 y7s     2×896×256 : 98.0 MH/s"},
        {"second run better",
         {100.0, 90.0},
         {80.0, 95.0},
         "y7s",
         80.0,
         "[tune] GPU3 y7s     2×896×256 : 95.0 MH/s"},
        // The holder keeps its first rate, not the re-measured one.
        {"slower",
         {100.0, 101.0},
         {99.9, 99.98},
         "energy",
         100.0,
         "[tune] GPU3 y7s: slower on this card; keeping energy"},
        {"zero rate",
         {100.0, 100.0},
         {150.0, 0.0},
         "energy",
         100.0,
         "[tune] GPU3 y7s: slower on this card; keeping energy"},
        {"infinite rate",
         {100.0, 100.0},
         {std::numeric_limits<double>::infinity(), 200.0},
         "energy",
         100.0,
         "[tune] GPU3 y7s: slower on this card; keeping energy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice dev;
        dev.offered = {K::energy, K::y7s};
        dev.script(K::energy, e, c.holder);
        dev.script(K::y7s, y, c.challenger);
        dev.sweep_rate = 0.5;
        ConsoleCapture console;
        const Result<Tuning> t = dev.tune(K::automatic, std::nullopt, 2);
        ASSERT_TRUE(t.has_value()) << t.error().full();
        EXPECT_EQ(t->variant, c.winner);
        EXPECT_EQ(t->mhs, c.mhs);
        EXPECT_EQ(std::vector<std::string>(dev.calls.begin(), dev.calls.begin() + 4),
                  (std::vector<std::string>{"energy 256x256x2 0.8+2.5", "y7s 2x896x256 0.8+2.5",
                                            "energy 256x256x2 0.8+2.5", "y7s 2x896x256 0.8+2.5"}));
        const std::string out = console.text();
        const size_t third_line = out.find('\n', out.find('\n') + 1) + 1;
        EXPECT_EQ(out.substr(third_line, out.find('\n', third_line) - third_line), c.last_line) << out;
    }
}

TEST(Autotune, ForcedChoicesSkipTheRaceAndTheSweep) {
    {
        // A forced search variant is measured once, never against another.
        ScriptedDevice dev;
        dev.offered = {K::energy, K::compact, K::prime, K::y7s};
        ConsoleCapture console;
        const Result<Tuning> t = dev.tune(K::prime, G{64, 1024, 2});
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->variant, "prime");
        EXPECT_EQ(dev.calls, std::vector<std::string>{"prime 64x1024x2 0.8+2.5"});
    }
    {
        // A forced geometry is raced as it is, over every variant that can take it.
        ScriptedDevice dev;
        dev.offered = {K::energy, K::compact, K::y7s};
        dev.script(K::energy, {8, 512, 2}, {std::unexpected(Error("never"))});
        dev.max_threads[K::energy] = 1024;
        const Result<Tuning> t = dev.tune(K::automatic, G{8, 512, 2});
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().full(), "mesure du noyau energy: never");
        EXPECT_EQ(dev.calls, std::vector<std::string>{"energy 8x512x2 0.8+2.5"});
    }
    {
        ScriptedDevice dev;
        dev.offered = {K::energy, K::compact, K::y7s};
        const Result<Tuning> t = dev.tune(K::automatic, G{8, 1024, 2});
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().full(), "aucun noyau mesuré");
        EXPECT_TRUE(dev.calls.empty());
    }
}

TEST(Autotune, Failures) {
    {
        ScriptedDevice dev;
        dev.offered = {};
        EXPECT_EQ(dev.tune().error().full(), "aucun noyau mesuré");
    }
    {
        ScriptedDevice dev;
        TuneProbe probe = dev.probe();
        probe.variants = []() -> Result<std::vector<K>> { return fail("CUDA capability query failed: 101"); };
        EXPECT_EQ(autotune_with(probe, 0, "x", 1, K::automatic, std::nullopt, {}).error().full(),
                  "CUDA capability query failed: 101");
    }
    {
        // Only a candidate's first run gets the context.
        ScriptedDevice dev;
        dev.offered = {K::energy, K::y7s};
        dev.script(K::energy, {256, 256, 2}, {100.0, std::unexpected(Error("lost"))});
        dev.script(K::y7s, {2, 896, 256}, {90.0});
        EXPECT_EQ(dev.tune().error().full(), "lost");
    }
    {
        ScriptedDevice dev;
        dev.script(K::energy, {128, 256, 2}, {std::unexpected(Error("sweep lost"))});
        EXPECT_EQ(dev.tune().error().full(), "sweep lost");
    }
}

TEST(Autotune, SweepSkipsTheRacedGeometryAndOversizedBatches) {
    ScriptedDevice dev;
    dev.offered = {K::y7s};
    dev.defaults[K::y7s] = {80, 896, 512};  // as the second candidate for 80 multiprocessors
    const Result<Tuning> t = dev.tune(K::automatic, std::nullopt, 80);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"y7s 80x896x512 0.8+2.5", "y7s 80x896x128 0.6+1.8",
                                                   "y7s 160x896x128 0.6+1.8"}));
    ScriptedDevice huge;
    huge.offered = {K::energy};
    huge.max_threads[K::energy] = 1024;
    (void)huge.tune(K::automatic, std::nullopt, 600);  // 32·600·1024·4 and 128·600·256·4 exceed 2^26
    EXPECT_EQ(huge.calls,
              (std::vector<std::string>{"energy 256x256x2 0.8+2.5", "energy 38400x1024x1 0.6+1.8",
                                        "energy 76800x256x2 0.6+1.8", "energy 38400x256x2 0.6+1.8"}));
}

// ---- against softgpu -------------------------------------------------------------------------------

using test::Softgpu;

// The record's "unix {}" of a wall clock set before 1970 is 0, not a wrapped huge number.
TEST(TuneRecord, WallClockBefore1970CountsAsZero) {
    using std::chrono::system_clock;
    EXPECT_EQ(unix_seconds_at(system_clock::time_point(std::chrono::seconds(-86400))), 0u);
    EXPECT_EQ(unix_seconds_at(system_clock::time_point()), 0u);
    EXPECT_EQ(unix_seconds_at(system_clock::time_point(std::chrono::seconds(1766300000))), 1766300000u);
}

TEST(TuneCacheKey, BusIdAndPowerLimit) {
    EXPECT_EQ(tune_cache_key(0, "SoftGPU SM86 (2 SM, cc 8.6)"),
              "SoftGPU SM86 (2 SM, cc 8.6)|0000:01:00.0|150W|1.1.0");
    EXPECT_EQ(tune_cache_key(1, "GPU1"), "GPU1|0000:02:00.0|150W|1.1.0");
    EXPECT_EQ(tune_cache_key(2, "GPU2"), "GPU2|0000:03:00.0|0W|1.1.0");  // NVML gives no limit
    EXPECT_EQ(tune_cache_key(63, "GPU63"), "GPU63|dev63|0W|1.1.0");
    Softgpu::get().set_faults("cuDeviceGetPCIBusId:1+:999");
    EXPECT_EQ(tune_cache_key(0, "GPU0"), "GPU0|dev0|0W|1.1.0");  // NVML finds the device by its bus id too
    Softgpu::get().set_faults("");
}

TEST(TuneRecordUsable, FitsTheDeviceAndTheOptions) {
    const auto record = [](const char* variant, uint32_t threads) {
        return Tuning{variant, 64, threads, 2, 10.0, "unix 1 on x", "0.0.1"};
    };
    struct Case {
        std::optional<Tuning> record;
        K forced;
        uint32_t device;
        std::optional<G> geometry;
        bool kept;
    };
    const Case cases[] = {
        {std::nullopt, K::automatic, 0, std::nullopt, false},
        {record("energy", 256), K::automatic, 0, std::nullopt, true},
        {record("Energy", 256), K::energy, 0, std::nullopt, true},
        {record("mystery", 256), K::energy, 0, std::nullopt, true},  // judged as energy
        {record("mystery", 256), K::compact, 0, std::nullopt, false},
        {record("energy", 256), K::compact, 0, std::nullopt, false},
        {record("y7s", 896), K::automatic, 0, std::nullopt, false},  // 8.6 offers no y7s
        {record("y7s", 896), K::automatic, 1, std::nullopt, true},
        {record("prime", 1024), K::automatic, 1, std::nullopt, false},
        {record("prime", 1024), K::prime, 2, std::nullopt, true},
        {record("energy", 1024), K::automatic, 0, std::nullopt, false},  // above the thread limit
        {record("energy", 1024), K::automatic, 2, std::nullopt, true},
        {record("compact", 512), K::automatic, 2, std::nullopt, false},
        {record("compact", 256), K::automatic, 0, G{64, 256, 2}, true},
        {record("compact", 256), K::automatic, 0, G{64, 256, 4}, false},
        {record("energy", 256), K::automatic, 63, std::nullopt, false},  // the variant query fails
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::optional<Tuning> got = tune_record_usable(c.record, c.forced, c.device, c.geometry);
        EXPECT_EQ(got.has_value(), c.kept) << "case " << i;
        if (got) {
            EXPECT_EQ(*got, *c.record) << "case " << i;
        }
    }
    Y7S_DISABLED.add(1);
    EXPECT_FALSE(tune_record_usable(record("y7s", 896), K::automatic, 1, std::nullopt).has_value());
    Y7S_DISABLED.clear();
}

TEST(MeasureGeometry, RatesAndErrors) {
    const Result<double> energy = measure_geometry(0, K::energy, {8, 256, 2}, 0.05, 0.2);
    ASSERT_TRUE(energy.has_value()) << energy.error().full();
    EXPECT_TRUE(std::isfinite(*energy));
    EXPECT_GT(*energy, 0.0);
    const Result<double> y7s = measure_geometry(1, K::y7s, {2, 896, 4}, 0.05, 0.2);
    ASSERT_TRUE(y7s.has_value()) << y7s.error().full();
    EXPECT_GT(*y7s, 0.0);

    EXPECT_EQ(measure_geometry(0, K::energy, {8, 512, 2}, 0.05, 0.2).error().full(),
              "invalid launch geometry for energy");
    EXPECT_EQ(measure_geometry(0, K::fast86, {8, 256, 2}, 0.05, 0.2).error().full(),
              "GPU 0 (fast86): kernel not in this build");
    EXPECT_EQ(measure_geometry(0, K::prime, {8, 256, 2}, 0.05, 0.2).error().full(),
              "prime requires an SM120 GPU");
}

const TuneTimes kShort{0.02, 0.1, 0.02, 0.1};

TEST(AutotuneGpu, MeasuresOnTheDevice) {
    ConsoleCapture console;
    // One multiprocessor keeps the batches small; the sweep runs its five geometries.
    const Result<Tuning> t = autotune_gpu(0, "SoftGPU SM86", 1, K::automatic, std::nullopt, kShort);
    ASSERT_TRUE(t.has_value()) << t.error().full();
    EXPECT_TRUE(t->variant == "energy" || t->variant == "compact") << t->variant;
    EXPECT_GT(t->mhs, 0.0);
    EXPECT_THAT(t->measured, FullMatch("unix [1-9][0-9]* on SoftGPU SM86"));
    const std::string out = console.text();
    EXPECT_THAT(out, HasMatch("^\\[tune\\] GPU0 energy  128×256×2 : [0-9]+\\.[0-9] MH/s\n"));
    EXPECT_THAT(out, HasMatch("\n\\[tune\\] GPU0 compact 128×256×2 : [0-9]+\\.[0-9] MH/s\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7) << out;

    // Forced variant and geometry: one run.
    const Result<Tuning> forced = autotune_gpu(1, "B", 2, K::y7s, G{2, 896, 4}, kShort);
    ASSERT_TRUE(forced.has_value()) << forced.error().full();
    EXPECT_EQ(forced->variant, "y7s");
    EXPECT_EQ(forced->geometry(), (G{2, 896, 4}));

    const Result<Tuning> failed = autotune_gpu(0, "A", 2, K::prime, G{2, 256, 4}, kShort);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().full(), "mesure du noyau prime: prime requires an SM120 GPU");
}

}  // namespace
}  // namespace vt
