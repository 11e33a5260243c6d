#include "engine/tune.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "common/console.hpp"
#include "common/run_state.hpp"
#include "common/version.hpp"
#include "engine/device_info.hpp"
#include "engine/gpu_miner.hpp"
#include "gpu_host/gpu_host.h"
#include "platform/clock.hpp"

namespace vt {
namespace {

constexpr int32_t kBusIdBufferSize = 64;
// A prime or y7s challenger may be this much slower on its better run and still win: on cards where
// the two are within noise the search variants leave the host more time.
constexpr double kChallengerMargin = 0.99;
// A sweep geometry must beat the race's rate by more than noise.
constexpr double kSweepGain = 1.003;

double seconds_between(MonoTime from, MonoTime to) {
    return std::chrono::duration<double>(to - from).count();
}

void print_run(uint32_t device, KernelKind variant, const LaunchGeometry& g, double mhs) {
    log_line(fmt::format("[tune] GPU{} {:<7} {}×{}×{} : {:.1f} MH/s", device, kernel_name(variant), g.blocks,
                         g.threads, g.iters, mhs));
}

bool usable_rate(double mhs) {
    return std::isfinite(mhs) && mhs > 0.0;
}

uint64_t batch_of(const LaunchGeometry& g) {
    return uint64_t{g.blocks} * g.threads * g.iters;
}

struct Best {
    KernelKind variant = KernelKind::energy;
    LaunchGeometry geometry{};
    double mhs = 0.0;
};

}  // namespace

std::string tune_cache_key(uint32_t device, std::string_view gpu_name) {
    std::array<char, kBusIdBufferSize> bus{};
    std::string bus_id = fmt::format("dev{}", device);
    if (mvn_device_pci_bus_id(device, bus.data(), kBusIdBufferSize) == 0) {
        bus.back() = '\0';
        bus_id = c_text(bus.data());
    }
    uint32_t power_mw = 0, limit_mw = 0, clock_mhz = 0;
    double watts = 0.0;
    if (mvn_nvml_read(device, &power_mw, &limit_mw, &clock_mhz) == 0)
        watts = limit_mw / 1000.0;
    return fmt::format("{}|{}|{:.0f}W|{}", gpu_name, bus_id, watts, program_version);
}

std::optional<Tuning> tune_record_usable(std::optional<Tuning> record, KernelKind forced, uint32_t device,
                                         const std::optional<LaunchGeometry>& forced_geometry) {
    if (!record)
        return std::nullopt;
    KernelKind v = parse_kernel_name(record->variant);
    if (v == KernelKind::automatic)
        v = KernelKind::energy;
    if (forced != KernelKind::automatic && forced != v)
        return std::nullopt;
    const auto dev = static_cast<int32_t>(device);
    const Result<std::vector<KernelKind>> offered = gpu_variants(dev);
    if (!offered || std::find(offered->begin(), offered->end(), v) == offered->end())
        return std::nullopt;
    if (record->threads > variant_max_threads(v, dev))
        return std::nullopt;
    if (forced_geometry && *forced_geometry != record->geometry())
        return std::nullopt;
    return record;
}

Result<double> measure_geometry(uint32_t device, KernelKind variant, const LaunchGeometry& geometry,
                                double warmup_s, double measure_s) {
    Result<GpuMiner> created = gpu_miner_new(static_cast<int32_t>(device), 256, variant);
    if (!created)
        return std::unexpected(std::move(created.error()));
    GpuMiner& miner = *created;

    std::array<uint8_t, 32> header{};
    header.fill(0x11);
    const std::array<uint8_t, 32> zero32{};
    const std::array<uint8_t, 64> zero64{};
    if (Result<void> set = gpu_set_job(miner, header, zero32, zero32, zero64); !set)
        return std::unexpected(std::move(set.error()));

    const auto [blocks, threads, iters] = geometry;
    if (Result<void> launched = gpu_launch(miner, 0, blocks, threads, iters, 0); !launched)
        return std::unexpected(std::move(launched.error()));
    const MonoTime t0 = mono_now();
    const uint64_t batch = batch_of(geometry);
    std::optional<MonoTime> start;
    uint64_t counted = 0;
    uint64_t nonce_counter = batch;
    uint32_t buffer = 0;
    while (true) {
        // A stop request ends the tuning within a batch or two instead of after every measurement.
        if (flag_up(quit_flag)) {
            (void)gpu_collect(miner, buffer);  // drains the batch in flight
            return fail("interrupted");
        }
        if (Result<void> launched = gpu_launch(miner, nonce_counter, blocks, threads, iters, buffer ^ 1);
            !launched)
            return std::unexpected(std::move(launched.error()));
        Result<CollectedBatch> collected = gpu_collect(miner, buffer);
        if (!collected)
            return std::unexpected(std::move(collected.error()));
        if (!start) {
            if (seconds_between(t0, mono_now()) >= warmup_s)
                start = mono_now();
        } else {
            counted += collected->covered;
            if (seconds_between(*start, mono_now()) >= measure_s) {
                const double elapsed = seconds_between(*start, mono_now());
                (void)gpu_collect(miner, buffer ^ 1);  // drains the batch in flight; its outcome is moot
                return static_cast<double>(counted) / elapsed / 1e6;
            }
        }
        nonce_counter += batch;
        buffer ^= 1;
    }
}

std::vector<LaunchGeometry> sweep_candidates(KernelKind best, uint32_t best_max_threads, int32_t sm_count) {
    const auto s = static_cast<uint32_t>(std::max(sm_count, 1));
    if ((best == KernelKind::energy || best == KernelKind::prime) && best_max_threads >= 1024)
        return {{32 * s, 1024, 4}, {64 * s, 1024, 1}, {128 * s, 256, 2}, {64 * s, 256, 2}, {128 * s, 256, 4}};
    if (best == KernelKind::y7s) {
        const uint64_t per_round = uint64_t{896} * s;
        const uint64_t p =
            std::max<uint64_t>(per_round > MAX_BATCH_NONCES ? 0 : MAX_BATCH_NONCES / per_round, 1);
        return {{s, 896, static_cast<uint32_t>(std::min<uint64_t>(p, 128))},
                {s, 896, static_cast<uint32_t>(std::min<uint64_t>(p, 512))},
                {2 * s, 896, 128}};
    }
    return {{64 * s, 256, 2}, {128 * s, 256, 4}, {256 * s, 256, 2}, {64 * s, 256, 4}, {256 * s, 256, 4}};
}

Result<Tuning> autotune_with(const TuneProbe& probe, uint32_t device, std::string_view gpu_name,
                             int32_t sm_count, KernelKind forced,
                             const std::optional<LaunchGeometry>& forced_geometry, const TuneTimes& times) {
    std::vector<KernelKind> candidates;
    if (forced != KernelKind::automatic) {
        candidates.push_back(forced);
    } else {
        Result<std::vector<KernelKind>> offered = probe.variants();
        if (!offered)
            return std::unexpected(std::move(offered.error()));
        candidates = std::move(*offered);
    }

    std::optional<Best> best;
    for (const KernelKind v : candidates) {
        const LaunchGeometry g = forced_geometry ? *forced_geometry : probe.default_geometry(v);
        if (g.threads > probe.max_threads(v))
            continue;
        Result<double> first = probe.measure(v, g, times.race_warmup, times.race_measure);
        if (!first)
            return std::unexpected(
                std::move(first.error()).context(fmt::format("mesure du noyau {}", kernel_name(v))));
        print_run(device, v, g, *first);

        const bool challenger =
            best && forced == KernelKind::automatic && (v == KernelKind::prime || v == KernelKind::y7s);
        if (!challenger) {
            if (!best || *first > best->mhs)
                best = Best{v, g, *first};
            continue;
        }
        // A search variant only wins on a fresh pair of runs, the holder measured again first.
        Result<double> holder_again =
            probe.measure(best->variant, best->geometry, times.race_warmup, times.race_measure);
        if (!holder_again)
            return std::unexpected(std::move(holder_again.error()));
        Result<double> second = probe.measure(v, g, times.race_warmup, times.race_measure);
        if (!second)
            return std::unexpected(std::move(second.error()));
        if (usable_rate(*first) && usable_rate(*second) && usable_rate(*holder_again) &&
            std::max(*first, *second) >= kChallengerMargin * *holder_again) {
            print_run(device, v, g, *second);
            best = Best{v, g, std::min(*first, *second)};
        } else {
            log_line(fmt::format("[tune] GPU{} {}: slower on this card; keeping {}", device, kernel_name(v),
                                 kernel_name(best->variant)));
        }
    }
    if (!best)
        return fail("aucun noyau mesuré");

    if (!forced_geometry) {
        const LaunchGeometry raced = probe.default_geometry(best->variant);
        for (const LaunchGeometry& g :
             sweep_candidates(best->variant, probe.max_threads(best->variant), sm_count)) {
            if (g == raced || batch_of(g) > MAX_BATCH_NONCES)
                continue;
            Result<double> mhs = probe.measure(best->variant, g, times.sweep_warmup, times.sweep_measure);
            if (!mhs)
                return std::unexpected(std::move(mhs.error()));
            print_run(device, best->variant, g, *mhs);
            if (*mhs > kSweepGain * best->mhs) {
                best->geometry = g;
                best->mhs = *mhs;
            }
        }
    }

    return Tuning{std::string(kernel_name(best->variant)),
                  best->geometry.blocks,
                  best->geometry.threads,
                  best->geometry.iters,
                  best->mhs,
                  fmt::format("unix {} on {}", unix_seconds(), gpu_name),
                  std::string(program_version)};
}

Result<Tuning> autotune_gpu(uint32_t device, std::string_view gpu_name, int32_t sm_count, KernelKind forced,
                            const std::optional<LaunchGeometry>& forced_geometry, const TuneTimes& times) {
    const auto dev = static_cast<int32_t>(device);
    const TuneProbe probe{
        .variants = [dev] { return gpu_variants(dev); },
        .max_threads = [dev](KernelKind v) { return variant_max_threads(v, dev); },
        .default_geometry = [dev, sm_count](KernelKind v) { return default_geometry(v, dev, sm_count); },
        .measure = [device](KernelKind v, const LaunchGeometry& g, double warmup_s,
                            double measure_s) { return measure_geometry(device, v, g, warmup_s, measure_s); },
    };
    return autotune_with(probe, device, gpu_name, sm_count, forced, forced_geometry, times);
}

}  // namespace vt
