#pragma once
// The kernel variants, which of them a GPU offers, their thread limits and default launch geometries.
// Every rule exists twice: a pure form that takes the values the GPU host layer reported (`..._for`),
// and the form that asks the layer itself.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vt {

enum class KernelKind : uint8_t {
    energy = 0,
    compact = 1,
    hb89 = 2,  // 2 to 5 have no kernels in this build: the host layer answers them with placeholders
    fast89 = 3,
    fast120 = 4,
    fast86 = 5,
    prime = 6,
    y7s = 7,
    automatic = 255,  // no variant: the auto-tune chooses
};

// "energy", "compact", "hb89", "fast89", "fast120", "fast86", "prime", "y7s"; "auto" for 255.
std::string_view kernel_name(KernelKind kind);

// Trimmed and case-folded; "e" and "c" abbreviate energy and compact. Anything else, "auto" included,
// gives KernelKind::automatic: callers test for "auto" themselves first.
KernelKind parse_kernel_name(std::string_view text);

// Prime and y7s: they mine with an energy mining context plus a search context.
constexpr bool is_search_variant(KernelKind kind) {
    return (static_cast<uint8_t>(kind) & 6) == 6;
}

// One launch covers blocks × threads × iters nonce indices, at most MAX_BATCH_NONCES.
struct LaunchGeometry {
    uint32_t blocks = 0;
    uint32_t threads = 0;
    uint32_t iters = 0;

    bool operator==(const LaunchGeometry&) const = default;
};

inline constexpr uint64_t MAX_BATCH_NONCES = uint64_t{1} << 26;

// The command line's --blocks, --threads and --iters.
struct GeometryOptions {
    std::optional<uint32_t> blocks{};
    std::optional<uint32_t> threads{};
    std::optional<uint32_t> iters{};
};

// std::mutex has no constant initialisation on mingw-w64 (winpthreads): there the sets are initialised
// dynamically, before main.
#ifdef _WIN32
#define VT_DISABLED_GPUS_CONSTEXPR
#define VT_DISABLED_GPUS_CONSTINIT
#else
#define VT_DISABLED_GPUS_CONSTEXPR constexpr
#define VT_DISABLED_GPUS_CONSTINIT constinit
#endif

// A process-wide set of device indices under its own lock: filled by the start-up before any worker
// starts, read by gpu_variants from any thread.
class DisabledGpus {
  public:
    VT_DISABLED_GPUS_CONSTEXPR DisabledGpus() = default;
    DisabledGpus(const DisabledGpus&) = delete;
    DisabledGpus& operator=(const DisabledGpus&) = delete;

    void add(int32_t device);
    bool contains(int32_t device) const;
    void clear();

  private:
    mutable std::mutex lock_;
    std::vector<int32_t> devices_;
};

// GPUs whose fast86 / y7s validation failed.
extern VT_DISABLED_GPUS_CONSTINIT DisabledGpus FAST86_DISABLED;
extern VT_DISABLED_GPUS_CONSTINIT DisabledGpus Y7S_DISABLED;

// The variants a GPU of capability `cc` (major × 10 + minor) offers, less the disabled ones. A non-zero
// `cc_status` is the failed capability query.
Result<std::vector<KernelKind>> gpu_variants_for(int32_t device, int cc_status, int32_t cc);
Result<std::vector<KernelKind>> gpu_variants(int32_t device);

// The largest threads per block; `layer_max` is mvn_max_threads. A failed capability query
// (`cc_status` non-zero) counts as "not 12.0".
uint32_t variant_max_threads_for(KernelKind kind, int cc_status, int32_t cc, uint32_t layer_max);
uint32_t variant_max_threads(KernelKind kind, int32_t device);

// `variant_max` is variant_max_threads of the variant on the device, `layer_max` mvn_max_threads; a
// multiprocessor count of 0 or below counts as 1.
LaunchGeometry default_geometry_for(KernelKind kind, uint32_t variant_max, uint32_t layer_max,
                                    int32_t sm_count);
LaunchGeometry default_geometry(KernelKind kind, int32_t device, int32_t sm_count);

// Each given option replaces its part of the geometry, unchecked: the launch judges the result.
LaunchGeometry apply_geometry_options(LaunchGeometry geometry, const GeometryOptions& options);
Result<LaunchGeometry> resolve_launch_geometry(const GeometryOptions& options, int32_t device,
                                               KernelKind kind);

// Hands the energy and compact bundles to the host layer, once per process; concurrent callers wait
// for the first. Runs before the first mining context is created.
void register_fatbins();

}  // namespace vt
