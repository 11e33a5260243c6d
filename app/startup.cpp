#include "app/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/bridge_mode.hpp"
#include "app/run_loop.hpp"
#include "app/startup_pool.hpp"
#include "app/validation.hpp"
#include "common/console.hpp"
#include "common/run_state.hpp"
#include "core/hashrate_meter.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "engine/device_info.hpp"
#include "engine/gpu_miner.hpp"
#include "engine/gpu_worker.hpp"
#include "engine/selftest.hpp"
#include "engine/tune.hpp"
#include "engine/vectors.hpp"
#include "gpu_host/gpu_host.h"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/numfmt.hpp"
#include "platform/os.hpp"
#include "platform/signals.hpp"
#include "platform/text.hpp"
#include "pool/devfee.hpp"
#include "pool/website.hpp"

namespace vt {

namespace {

constexpr std::string_view kKernelFamily = "V17 + HB89 + Fast86/Fast89/Fast120 (auto-selected per GPU)";
constexpr std::string_view kNotMeasured = "not measured (--no-autotune)";

// Lets a failed Result<T> be returned from a function with another value type. Call it only after
// testing that `r` failed; it moves the error out, so `r` must not be used for its message
// afterwards.
template <typename T>
std::unexpected<Error> forward(Result<T>& r) {
    return std::unexpected(std::move(r.error()));
}

// One of these options is enough to pin the whole geometry: with only --iters given, tune_gpu also
// holds blocks and threads at their resolved values.
bool geometry_forced(const Cli& cli) {
    return cli.no_autotune || cli.blocks || cli.threads || cli.iters;
}

// The kernel that runs when nothing is measured: the forced one, energy for auto.
KernelKind fixed_kernel(KernelKind forced) {
    return forced == KernelKind::automatic ? KernelKind::energy : forced;
}

// Set when the process ends while a thread of the run still runs (a pool thread past its grace time,
// or threads started before a failed start): the process then ends without running the destructors
// of objects such a thread may still be using.
bool threads_left_running = false;
// Set when a failure is to end the process with status 1 but without the error line.
bool silent_failure = false;

// A start-up step ends early on an interrupt; the start-up then ends as a stopped run does.
Result<void> not_interrupted() {
    // The text normally stays unseen: run_main looks at the same flag and turns the failure into
    // an ordinary stop.
    if (flag_up(quit_flag))
        return fail("interrupted");
    return {};
}

void warn(const std::string& text) {
    std::string line = text + "\n";
    std::fputs(line.c_str(), stderr);
}

// "always" skips the NO_COLOR and terminal tests but still depends on enable_vt_mode succeeding. A
// text other than "never" and "always" is handled as auto, where the terminal mode is touched only
// once the first two tests have passed.
void decide_colors(const Cli& cli) {
    if (cli.color == "never")
        set_colors_enabled(false);
    else if (cli.color == "always")
        set_colors_enabled(enable_vt_mode());
    else
        set_colors_enabled(!env_present("NO_COLOR") && stdout_is_terminal() && enable_vt_mode());
}

// Set before any GPU call, so the host layer, the driver and the validation children all see them.
void set_environment(const Cli& cli) {
    // A value the user has set wins. EAGER makes the CUDA runtime load kernels up front instead of
    // at their first use.
    if (!env_present("CUDA_MODULE_LOADING"))
        env_set("CUDA_MODULE_LOADING", "EAGER");
    if (cli.cpu_spin)
        env_set("VESKMINER_CPU_SPIN", "1");
}

// Options that were not given pass, because their defaults are chosen later per GPU. Threads must
// lie in 1 to 1024; blocks and iterations only have to be non-zero here, and tune_gpu later
// applies the thread limit of the chosen kernel.
Result<void> check_geometry_options(const Cli& cli) {
    if ((cli.blocks && *cli.blocks == 0) || (cli.threads && (*cli.threads == 0 || *cli.threads > 1024)) ||
        (cli.iters && *cli.iters == 0))
        return fail("--blocks/--threads (≤1024)/--iters must be > 0");
    return {};
}

Result<void> selftest_at(int32_t gpu, const std::vector<TestVector>& vectors, LaunchGeometry g,
                         KernelKind kind) {
    return run_selftest(static_cast<uint32_t>(gpu), vectors, g.blocks, g.threads, g.iters, kind);
}

// The hidden mode of a y7s validation child: the y7s self-test on one GPU with the built-in vectors.
Result<void> run_validation_child(const Cli& cli, int32_t gpu) {
    auto sm = gpu_sm_count(gpu);
    if (!sm)
        return forward(sm);
    // At least 1, so that the division below cannot be by zero.
    const uint64_t s = static_cast<uint64_t>(std::max(*sm, int32_t{1}));
    auto vectors = parse_vectors(embedded_vectors_text(), EMBEDDED_VECTORS_SOURCE);
    if (!vectors)
        return forward(vectors);
    // How many iterations of one block per SM and 896 threads fit into MAX_BATCH_NONCES. With 80
    // SMs one iteration covers 896 × 80 = 71,680 nonces. The clamp below turns a quotient of 0
    // into 1 and caps large ones at 256.
    const uint64_t filled = MAX_BATCH_NONCES / (896 * s);
    LaunchGeometry g{
        cli.blocks.value_or(static_cast<uint32_t>(s)),
        cli.threads.value_or(896),
        cli.iters.value_or(static_cast<uint32_t>(std::clamp<uint64_t>(filled, 1, 256))),
    };
    return selftest_at(gpu, *vectors, g, KernelKind::y7s);
}

Result<KernelKind> forced_kernel(const Cli& cli) {
    // Only the exact text selects the automatic choice: "AUTO" or " auto" are unknown names.
    if (cli.kernel == "auto")
        return KernelKind::automatic;
    KernelKind kind = parse_kernel_name(cli.kernel);
    // parse_kernel_name answers `automatic` for a name it does not know. The genuine "auto" has
    // already returned above, so here the value can only mean an error.
    if (kind == KernelKind::automatic)
        return fail(
            "--kernel {}: expected auto, energy, compact, hb89, fast89, fast120, fast86, prime or y7s",
            cli.kernel);
    return kind;
}

// An empty list counts as no list and selects every device. The given order is kept, because the
// position in this list becomes the slot that ties together a GPU's miner, geometry and counters
// in mine.
Result<std::vector<int32_t>> gpu_list(const Cli& cli) {
    int32_t count = 0;
    if (int status = mvn_device_count(&count); status != 0)
        return fail("cudaGetDeviceCount: {}", driver_error_text(status));
    if (count == 0)
        return fail("no CUDA GPU found");
    std::vector<int32_t> gpus;
    if (cli.gpu_list && !cli.gpu_list->empty()) {
        gpus = *cli.gpu_list;
    } else {
        for (int32_t i = 0; i < count; ++i)
            gpus.push_back(i);
    }
    for (int32_t gpu : gpus) {
        // Device indices start at 0, so with two GPUs 0 and 1 pass and 2 is refused. Later
        // conversions to unsigned rely on negatives being excluded here.
        if (gpu < 0 || gpu >= count)
            return fail("GPU {} inexistant ({} GPU CUDA)", gpu, count);
    }
    return gpus;
}

// The compute capability as a single number such as 86, 89 or 120, the form the kernel checks
// compare with.
Result<int32_t> capability(int32_t gpu) {
    int32_t cc = 0;
    if (int status = mvn_device_cc(static_cast<uint32_t>(gpu), &cc); status != 0)
        return fail("CUDA capability query failed: {}", status);
    return cc;
}

// A forced kernel must suit each GPU; energy and compact run everywhere.
Result<void> check_forced_kernel(KernelKind forced, int32_t gpu) {
    switch (forced) {
        case KernelKind::hb89:
        case KernelKind::fast89:
        case KernelKind::fast86:
        case KernelKind::fast120: {
            auto cc = capability(gpu);
            if (!cc)
                return forward(cc);
            if ((forced == KernelKind::hb89 || forced == KernelKind::fast89) && *cc != 89)
                return fail("this kernel requires an SM89 / RTX 40 GPU");
            if (forced == KernelKind::fast86 && *cc != 86 && *cc != 89)
                return fail("fast86 requires SM86 (SM89 allowed for compatibility tests)");
            if (forced == KernelKind::fast120 && *cc != 120)
                return fail("fast120 requires an SM120 GPU");
            return {};
        }
        case KernelKind::prime:
        case KernelKind::y7s: {
            auto cc = capability(gpu);
            if (!cc)
                return forward(cc);
            // For these two kernels the answer comes from the list of variants offered for this
            // GPU, not from comparing the capability number.
            auto offered = gpu_variants(gpu);
            if (!offered)
                return forward(offered);
            if (std::find(offered->begin(), offered->end(), forced) == offered->end())
                return fail("{} is not available on this GPU (prime: SM120; y7s: SM120 or SM89)",
                            kernel_name(forced));
            return {};
        }
        default:
            return {};
    }
}

// Needs cli.selftest to be set. A forced kernel is tested alone, while automatic tests each
// variant a GPU offers. The first failure ends the whole mode, so the closing OK line means that
// every tested pair of GPU and kernel passed.
Result<void> run_selftest_mode(const Cli& cli, KernelKind forced, const std::vector<int32_t>& gpus) {
    const std::string& path = *cli.selftest;
    auto text = read_file_text(path);
    if (!text)
        return std::unexpected(path_io_error(path, text.error()));
    auto vectors = parse_vectors(*text, path);
    if (!vectors)
        return forward(vectors);
    log_line(fmt::format("selftest: {} vectors ({}) — kernel {}", vectors->size(), path, kKernelFamily));
    for (int32_t gpu : gpus) {
        std::vector<KernelKind> variants{forced};
        if (forced == KernelKind::automatic) {
            auto offered = gpu_variants(gpu);
            if (!offered)
                return forward(offered);
            variants = std::move(*offered);
        }
        for (KernelKind kind : variants) {
            auto sm = gpu_sm_count(gpu);
            if (!sm)
                return forward(sm);
            // The defaults depend on kernel and GPU, so the geometry is built anew for each
            // variant before the command-line options are laid over it.
            LaunchGeometry g =
                apply_geometry_options(default_geometry(kind, gpu, *sm), geometry_options(cli));
            log_line(fmt::format("GPU{} [{}] :", gpu, kernel_name(kind)));
            if (auto r = selftest_at(gpu, *vectors, g, kind); !r)
                return std::unexpected(std::move(r.error()).context(
                    fmt::format("GPU{} [{}] : selftest ÉCHOUÉ", gpu, kernel_name(kind))));
        }
    }
    log_line(fmt::format("SELFTEST OK on {} GPUs", gpus.size()));
    return {};
}

// Tests fast86 before it may mine. What a failure means depends on who chose the kernel: a forced
// fast86 ends the start-up, while under automatic the GPU is entered in FAST86_DISABLED and the
// run goes on with a warning.
Result<void> validate_fast86(const Cli& cli, KernelKind forced, const std::vector<int32_t>& gpus) {
    std::optional<std::vector<TestVector>> vectors;
    for (int32_t gpu : gpus) {
        auto cc = capability(gpu);
        if (!cc)
            return forward(cc);
        // Under automatic only SM86 GPUs are tested; an SM89 GPU, which may also run fast86, is
        // tested only when the kernel is forced.
        if (!(forced == KernelKind::fast86 || (forced == KernelKind::automatic && *cc == 86)))
            continue;
        auto sm = gpu_sm_count(gpu);
        if (!sm)
            return forward(sm);
        const uint32_t s = static_cast<uint32_t>(std::max(*sm, int32_t{1}));
        // Both shapes grow with the SM count. With 80 SMs the first is 10,240 blocks × 256 threads
        // × 2 iterations, or 5,242,880 nonces, and the second 13,440 × 128 × 2, or 3,440,640.
        LaunchGeometry g =
            mvn_max_threads() >= 256 ? LaunchGeometry{128 * s, 256, 2} : LaunchGeometry{168 * s, 128, 2};
        g = apply_geometry_options(g, geometry_options(cli));
        log_line(fmt::format("GPU{}: validating fast86 before mining", gpu));
        // Parsed for the first GPU that needs them and kept for the following ones; a run that
        // tests no GPU never parses them.
        if (!vectors) {
            auto parsed = parse_vectors(embedded_vectors_text(), EMBEDDED_VECTORS_SOURCE);
            if (!parsed)
                return forward(parsed);
            vectors = std::move(*parsed);
        }
        if (auto r = selftest_at(gpu, *vectors, g, KernelKind::fast86); !r) {
            // An interrupt can be the reason the self-test failed. Without this check a stop
            // request would be taken for a bad kernel and fast86 would be disabled or reported as
            // failed.
            if (auto go_on = not_interrupted(); !go_on)
                return go_on;
            if (forced == KernelKind::fast86)
                return std::unexpected(std::move(r.error()).context("fast86 validation failed"));
            warn(fmt::format("GPU{}: fast86 disabled after failed validation: {}", gpu, r.error().message()));
            // The same GPU may be listed twice; the test keeps it from being entered twice.
            if (!FAST86_DISABLED.contains(gpu))
                FAST86_DISABLED.add(gpu);
        }
    }
    return {};
}

// Checks y7s on the GPUs that offer it, when it is forced or the choice is automatic. With another
// kernel forced, `checked` stays empty. As with fast86, a failure ends the start-up only if the
// kernel was forced; otherwise it disables y7s on that GPU alone.
Result<void> validate_y7s(const Cli& cli, KernelKind forced, const std::vector<int32_t>& gpus) {
    std::vector<int32_t> checked;
    if (forced == KernelKind::y7s || forced == KernelKind::automatic)
        checked = gpus_offering_variant(gpus);
    std::vector<Y7sCheck> checks = run_y7s_checks(cli, checked);
    // Must come before the outcomes are judged: checks cut short by an interrupt say nothing about
    // the kernel.
    if (auto go_on = not_interrupted(); !go_on)
        return go_on;
    for (Y7sCheck& check : checks) {
        if (check.outcome)
            continue;
        if (forced == KernelKind::y7s)
            return std::unexpected(std::move(check.outcome.error()).context("y7s validation failed"));
        warn(fmt::format("GPU{}: y7s disabled after failed validation: {:#}", check.gpu,
                         check.outcome.error()));
        if (!Y7S_DISABLED.contains(check.gpu))
            Y7S_DISABLED.add(check.gpu);
    }
    return {};
}

std::string pool_row(const PoolSettings& s) {
    std::string row = fmt::format("{} · y7-pool/1 (QUIC)", peer_text(s.address));
    if (s.site)
        row += fmt::format(" · {}", *s.site);
    if (!s.network.empty())
        row += fmt::format(" · {}", peer_text(s.network));
    return row;
}

std::string dev_fee_line(const std::optional<std::string>& dev_address, const PoolSettings& s,
                         const DevFeeSchedule& schedule) {
    if (dev_address && !s.dev)
        return fmt::format("dev fee: none on {}", peer_text(s.network));
    if (!schedule.is_off() && s.dev && s.dev->address != s.address)
        return fmt::format("{} · on the pool's shared lane {}", dev_fee_banner(schedule),
                           peer_text(s.dev->address));
    return dev_fee_banner(schedule);
}

std::string geometry_text(const Tuning& t) {
    return fmt::format("{}×{}×{}", t.blocks, t.threads, t.iters);
}

// Keeps a GPU's geometry and miner together until mine files them under the same slot in two
// vectors.
struct TunedGpu {
    LaunchGeometry geometry;
    GpuMiner miner;
};

// Self-tests with --vectors, then the cached or measured tuning, then the GPU's miner.
Result<TunedGpu> tune_gpu(const Cli& cli, KernelKind forced, int32_t gpu,
                          const std::optional<std::vector<TestVector>>& vectors, TuneCache& cache,
                          bool& cache_changed) {
    // Looked at before each GPU, so an interrupt during one GPU's turn does not start the
    // measurement of the next.
    if (auto go_on = not_interrupted(); !go_on)
        return std::unexpected(std::move(go_on.error()));
    auto description = gpu_description(gpu);
    // The name is part of the tuning cache key; a failed description falls back to a name made
    // from the index instead of ending the start-up.
    const std::string name = description ? std::move(*description) : fmt::format("GPU{}", gpu);
    auto sm = gpu_sm_count(gpu);
    if (!sm)
        return forward(sm);
    auto base = resolve_geometry(cli, forced, gpu);
    if (!base)
        return forward(base);

    if (vectors) {
        auto offered = gpu_variants(gpu);
        if (!offered)
            return forward(offered);
        // Covers every variant the GPU offers, even when a kernel is forced, each with its own
        // geometry.
        for (KernelKind kind : *offered) {
            auto g = resolve_launch_geometry(geometry_options(cli), gpu, kind);
            if (!g)
                return forward(g);
            log_line(fmt::format("GPU{}: selftest {} vectors [{}]", gpu, vectors->size(), kernel_name(kind)));
            // selftest_refusal turns the raw test result into a verdict; only an error that
            // remains after it ends the start-up.
            auto refused =
                selftest_refusal(selftest_at(gpu, *vectors, *g, kind), kind, static_cast<uint32_t>(gpu));
            if (!refused)
                return forward(refused);
        }
    }

    // Empty unless an option pins the geometry. The cache check and the measurement both receive
    // it, so a stored record is judged against the same constraint a new measurement would have.
    const std::optional<LaunchGeometry> forced_geometry =
        geometry_forced(cli) ? std::optional<LaunchGeometry>(*base) : std::nullopt;
    const std::string key = tune_cache_key(static_cast<uint32_t>(gpu), name);

    Tuning tuning;
    std::optional<Tuning> cached;
    // --retune passes over the stored record but still measures and may replace it. A record that
    // tune_record_usable turns down leaves `cached` empty, which also leads to a measurement.
    if (!cli.no_autotune && !cli.retune) {
        if (auto it = cache.find(key); it != cache.end())
            cached = tune_record_usable(it->second, forced, static_cast<uint32_t>(gpu), forced_geometry);
    }
    // Nothing is measured here, so the record carries a rate of 0.0 and a note in its place. It
    // serves this run only and is not put into the cache.
    if (cli.no_autotune) {
        tuning = Tuning{std::string(kernel_name(fixed_kernel(forced))),
                        base->blocks,
                        base->threads,
                        base->iters,
                        0.0,
                        std::string(kNotMeasured),
                        std::string(cli_version)};
    } else if (cached) {
        tuning = std::move(*cached);
        log_line(
            fmt::format("[tune] GPU{} {}: cached — {} {} ({} MH/s when measured; --retune to measure again)",
                        gpu, name, tuning.variant, geometry_text(tuning), fmt_fixed(tuning.mhs, 1)));
    } else {
        log_line(
            fmt::format("[tune] GPU{} {}: measuring kernels and batch geometry (about 15 s)…", gpu, name));
        auto measured = autotune_gpu(static_cast<uint32_t>(gpu), name, *sm, forced, forced_geometry);
        if (!measured)
            return forward(measured);
        tuning = std::move(*measured);
        log_line(paint(fmt::format("[tune] GPU{} → {} {} = {} MH/s", gpu, tuning.variant,
                                   geometry_text(tuning), fmt_fixed(tuning.mhs, 1)),
                       color::green));
        // Only a free choice is stored. A result found under a forced kernel or geometry would
        // otherwise be offered to later automatic runs as if it had won against all candidates.
        if (forced == KernelKind::automatic && !forced_geometry) {
            cache.insert_or_assign(key, tuning);
            cache_changed = true;
        }
    }

    // The variant is kept as text and may come from the cache; a name that does not parse ends up
    // as energy.
    KernelKind kind = parse_kernel_name(tuning.variant);
    if (kind == KernelKind::automatic)
        kind = KernelKind::energy;
    // The thread count may stem from an option, the cache or a measurement, so it is held against
    // the limit of the kernel finally chosen, before a miner is made with it.
    if (tuning.threads == 0 || tuning.threads > variant_max_threads(kind, gpu))
        return fail("unsupported thread count for {}", tuning.variant);
    auto miner = gpu_miner_new(gpu, cli.cap, kind);
    if (!miner)
        return forward(miner);
    return TunedGpu{{tuning.blocks, tuning.threads, tuning.iters}, std::move(*miner)};
}

Result<void> mine(const Cli& cli, KernelKind forced, const std::vector<int32_t>& gpus) {
    // A bridge address and no pool option: the work comes from a chain node's bridge.
    const bool bridge = bridge_mode_selected(cli);

    // Rig name, website, dev address and pool settings.
    const std::string rig = cli.worker ? *cli.worker : default_rig_name();
    auto dev_address = resolve_dev_address(cli.dev_address, cli.no_dev_fee,
                                           internal_rig_flag(env_get(std::string(kInternalRigVar))));
    if (!dev_address)
        return forward(dev_address);
    std::optional<PoolSettings> settings;
    if (!bridge) {
        std::optional<std::string> website = cli.pool_site;
        if (!website && !(cli.pool_cert_sha256 && cli.token))
            website = builtin_pool_site();
        PoolSettingsQuery query;
        query.website = website;
        if (!cli.pool.starts_with("http://") && !cli.pool.starts_with("https://"))
            query.pool_address = cli.pool;
        query.cert_pin = cli.pool_cert_sha256;
        query.token = cli.token;
        query.account = cli.account;
        query.payout_address = cli.address;
        query.rig_name = rig;
        query.dev_address = *dev_address;
        query.dev_rig_name = "dev";
        auto resolved = resolve_pool_settings(query);
        if (!resolved)
            return forward(resolved);
        settings = std::move(*resolved);
    }
    const std::string address_text = cli.address.value_or("");
    if (auto go_on = not_interrupted(); !go_on)
        return go_on;

    if (cli.require_signed_jobs) {
        unsigned_jobs_allowed.store(false);
        log_line(
            "[pool] signed jobs required: only VeskPool-signed jobs will be mined (--require-signed-jobs)");
    } else {
        unsigned_jobs_allowed.store(true);
    }

    // Dev-fee schedule, banner and dev-fee line.
    const std::string kernel_row = cli.no_autotune
                                       ? fmt::format("{} (no autotune)", kernel_name(fixed_kernel(forced)))
                                       : fmt::format("{} — measured per GPU at start", cli.kernel);
    const std::string address_row = address_text.empty() ? std::string("—") : shorten_middle(address_text);
    const std::string version_line = fmt::format("v{} · {}", cli_version, kKernelFamily);
    DevFeeHandle schedule;
    std::optional<BridgeMode> bridge_mode;
    if (bridge) {
        auto settled = settle_bridge_mode(
            cli, rig, *dev_address, CommonBannerRows{address_row, cards_row(gpu_names(gpus)), kernel_row},
            mono_now());
        if (!settled)
            return forward(settled);
        bridge_mode = std::move(*settled);
        schedule = bridge_mode->schedule;
        print_banner(kBridgeBannerTitle, version_line, bridge_mode->banner_rows);
        log_line(paint(bridge_mode->dev_fee_line, color::orange));
    } else {
        if (*dev_address && settings->dev) {
            auto built = dev_fee_pool(*dev_address, cli.dev_fee_period_s, mono_now());
            if (!built)
                return forward(built);
            schedule = std::move(*built);
        } else {
            schedule = dev_fee_off(mono_now());
        }
        print_banner("y7 MPoW · Poseidon2 (GPU)", version_line,
                     BannerRows{{
                         {"Pool", pool_row(*settings)},
                         {"Address", address_row},
                         {"Worker", peer_text(settings->account)},
                         {"Cards", cards_row(gpu_names(gpus))},
                         {"Kernel", kernel_row},
                     }});
        log_line(paint(dev_fee_line(*dev_address, *settings, *schedule), color::orange));
    }

    // Tuning and one miner per GPU.
    std::optional<std::vector<TestVector>> vectors;
    if (cli.vectors) {
        auto loaded = load_vector_file(*cli.vectors);
        if (!loaded)
            return forward(loaded);
        vectors = std::move(*loaded);
    }
    TuneCache cache = load_tune_cache();
    bool cache_changed = false;
    std::vector<LaunchGeometry> geometries;
    std::vector<GpuMiner> miners;
    for (int32_t gpu : gpus) {
        auto tuned = tune_gpu(cli, forced, gpu, vectors, cache, cache_changed);
        if (!tuned)
            return forward(tuned);
        geometries.push_back(tuned->geometry);
        miners.push_back(std::move(tuned->miner));
    }
    if (cache_changed) {
        if (auto saved = save_tune_cache(cache); !saved)
            log_line(fmt::format("[tune] cache not saved: {}", saved.error().message()));
    }

    // The shared run state, complete before the first thread starts.
    std::vector<uint32_t> slots(gpus.begin(), gpus.end());
    RunContext run;
    run.gpus = gpus;
    run.busy = zeroed_counters(slots);
    run.registry = job_registry_new();
    run.stats = miner_stats_new();
    run.stop = stop_flag_new();
    run.hash_counters = zeroed_counters(slots);
    run.queue = share_queue_new(cli.submit_queue, run.stats);
    // Only a bridge job loop reads the meter; it is part of the run state all the same.
    auto meter =
        hashrate_meter_new(run.hash_counters, hashrate_hint_given(cli.hashrate_hint), cli.hashrate_hint);
    run.stats_every = cli.stats_every;
    const uint64_t in_flight = std::max<uint64_t>(cli.submit_queue, 1);
    log_line(fmt::format(
        "submission: ≤ {} in flight, queue ≤ {} candidates (weakest dropped beyond, never a block)",
        std::max<uint64_t>(cli.submit_threads, 1), in_flight));

    // The threads: the pool side first, then one worker per GPU. Those already started are not stopped
    // when a later one cannot start.
    RunThreads threads;
    if (bridge) {
        // "getwork" is never joined: it ends with the process, which therefore leaves by the fast exit.
        threads_left_running = true;
        auto started = start_bridge_threads(*bridge_mode,
                                            BridgeShared{run.registry, run.stats, run.queue, run.stop, meter},
                                            start_named_thread);
        if (!started)
            return forward(started);
        threads.submitters = std::move(started->submitters);
    } else {
        if (!pool_thread_in_build())
            return fail(
                "y7pool: this build has no pool thread (y7 sessions, lanes and share relay), so it cannot "
                "mine");
        PoolThreadInputs inputs{pool_settings_clone(*settings),
                                run.registry,
                                run.stats,
                                run.queue,
                                run.stop,
                                schedule,
                                std::chrono::seconds(std::max<uint64_t>(cli.reconnect_secs, 1)),
                                in_flight};
        auto pool = start_named_thread(
            "y7pool", [inputs = std::move(inputs)]() mutable { run_pool_thread(std::move(inputs)); });
        if (!pool)
            return forward(pool);
        threads.pool = std::move(*pool);
        threads_left_running = true;
    }

    for (size_t slot = 0; slot < miners.size(); ++slot) {
        const uint32_t device = miners[slot].device;
        GpuWorkerArgs args{slot,
                           cli.throttle_ms,
                           run.registry,
                           run.stats,
                           run.stop,
                           run.hash_counters,
                           run.queue,
                           run.busy,
                           std::move(miners[slot]),
                           geometries[slot]};
        auto worker = start_named_thread(fmt::format("gpu{}", device),
                                         [args = std::move(args)]() mutable { gpu_worker(std::move(args)); });
        if (!worker)
            return forward(worker);
        threads.gpu_workers.push_back(std::move(*worker));
    }

    threads_left_running = run_loop(run, std::move(threads)) || bridge;
    return {};
}

// Everything after the validation child's branch, up to the end of the run.
Result<void> start_and_mine(const Cli& cli) {
    // The kernel name is checked before the first device query, so a typing error is reported even
    // on a machine without a GPU.
    auto forced = forced_kernel(cli);
    if (!forced)
        return forward(forced);
    auto gpus = gpu_list(cli);
    if (!gpus)
        return forward(gpus);
    // Each GPU is described and matched with the forced kernel before tests begin, so one
    // unsuitable device ends the start-up early. Automatic has nothing to match.
    for (int32_t gpu : *gpus) {
        auto description = gpu_description(gpu);
        if (!description)
            return forward(description);
        log_line(fmt::format("GPU{} : {}", gpu, *description));
        if (*forced != KernelKind::automatic) {
            if (auto suited = check_forced_kernel(*forced, gpu); !suited)
                return suited;
        }
    }
    // Comes before the validations: in self-test mode a failing kernel is reported as an error,
    // not disabled and passed over.
    if (cli.selftest)
        return run_selftest_mode(cli, *forced, *gpus);
    // Both validations precede mine because they decide which kernels are disabled for the
    // automatic choice.
    if (auto r = validate_fast86(cli, *forced, *gpus); !r)
        return r;
    if (auto r = validate_y7s(cli, *forced, *gpus); !r)
        return r;
    return mine(cli, *forced, *gpus);
}

}  // namespace

Result<void> run_main(int argc, const char* const* argv) {
    const Cli cli = cli_parse_or_exit(argc, argv);
    decide_colors(cli);
    set_environment(cli);
    if (auto installed = install_stop_handler(on_stop_signal); !installed)
        return std::unexpected(std::move(installed.error()).context("stop signal handler"));
    if (auto checked = check_geometry_options(cli); !checked)
        return checked;
    if (cli.y7s_check) {
        auto checked = run_validation_child(cli, *cli.y7s_check);
        // An interrupted child fails without a word: its parent reports the interrupt.
        silent_failure = !checked && flag_up(quit_flag);
        return checked;
    }

    // The self-test mode, the validations and the tuning look at the quit flag and end early on an
    // interrupt; the run then ends as an interrupted run does, with status 0.
    auto outcome = start_and_mine(cli);
    if (!outcome && flag_up(quit_flag)) {
        shut_down_before_start();
        return {};
    }
    return outcome;
}

int main_entry(int argc, const char* const* argv) {
    auto outcome = run_main(argc, argv);
    int status = 0;
    if (!outcome && silent_failure) {
        status = 1;
    } else if (!outcome) {
        std::string line = paint_bold(fmt::format("error: {:#}", outcome.error()), color::red) + "\n";
        // Pushes out the buffered log lines first, so that they appear ahead of the error when
        // both streams share a terminal.
        std::fflush(stdout);
        std::fputs(line.c_str(), stderr);
        status = 1;
    }
    // std::_Exit runs no destructors and need not flush the C streams, hence the explicit flushes.
    // The status set above is kept, so a stopped run with a lingering pool thread still ends with
    // 0.
    if (threads_left_running) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace vt
