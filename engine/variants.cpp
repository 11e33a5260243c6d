#include "engine/variants.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "platform/text.hpp"

namespace vt {
namespace {

constexpr std::array<std::string_view, 8> kNames = {"energy",  "compact", "hb89",  "fast89",
                                                    "fast120", "fast86",  "prime", "y7s"};

constexpr int32_t kCc89 = 89;
constexpr int32_t kCc120 = 120;
constexpr uint32_t kY7sThreads = 896;
constexpr uint32_t kWideThreads = 1024;

}  // namespace

std::string_view kernel_name(KernelKind kind) {
    const auto v = static_cast<uint8_t>(kind);
    if (v < kNames.size())
        return kNames[v];
    return kind == KernelKind::automatic ? "auto" : "?";
}

KernelKind parse_kernel_name(std::string_view text) {
    const std::string name = ascii_lower(trim(text));
    if (name == "e")
        return KernelKind::energy;
    if (name == "c")
        return KernelKind::compact;
    for (size_t v = 0; v < kNames.size(); ++v) {
        if (name == kNames[v])
            return static_cast<KernelKind>(v);
    }
    return KernelKind::automatic;
}

void DisabledGpus::add(int32_t device) {
    std::lock_guard guard(lock_);
    devices_.push_back(device);
}

bool DisabledGpus::contains(int32_t device) const {
    std::lock_guard guard(lock_);
    return std::find(devices_.begin(), devices_.end(), device) != devices_.end();
}

void DisabledGpus::clear() {
    std::lock_guard guard(lock_);
    devices_.clear();
}

VT_DISABLED_GPUS_CONSTINIT DisabledGpus FAST86_DISABLED;
VT_DISABLED_GPUS_CONSTINIT DisabledGpus Y7S_DISABLED;

Result<std::vector<KernelKind>> gpu_variants_for(int32_t device, int cc_status, int32_t cc) {
    if (cc_status != 0)
        return fail("CUDA capability query failed: {}", cc_status);
    std::vector<KernelKind> offered = {KernelKind::energy, KernelKind::compact};
    if (cc == kCc89) {
        offered.push_back(KernelKind::y7s);
    } else if (cc == kCc120) {
        offered.push_back(KernelKind::prime);
        offered.push_back(KernelKind::y7s);
    }
    // One list's lock at a time, never both.
    if (FAST86_DISABLED.contains(device))
        std::erase(offered, KernelKind::fast86);
    if (Y7S_DISABLED.contains(device))
        std::erase(offered, KernelKind::y7s);
    return offered;
}

uint32_t variant_max_threads_for(KernelKind kind, int cc_status, int32_t cc, uint32_t layer_max) {
    switch (kind) {
        case KernelKind::y7s:
            return kY7sThreads;
        case KernelKind::energy:
        case KernelKind::prime:
            return cc_status == 0 && cc == kCc120 ? kWideThreads : layer_max;
        default:
            return layer_max;
    }
}

LaunchGeometry default_geometry_for(KernelKind kind, uint32_t variant_max, uint32_t layer_max,
                                    int32_t sm_count) {
    const uint32_t s = static_cast<uint32_t>(std::max(sm_count, int32_t{1}));
    const bool wide_family = kind == KernelKind::energy || kind == KernelKind::prime;
    if (wide_family && variant_max >= kWideThreads)
        return {32 * s, kWideThreads, 2};
    if (kind == KernelKind::hb89)
        return {64 * s, kWideThreads, 1};
    if (kind == KernelKind::y7s) {
        // One block per multiprocessor; the iterations fill a batch of at most 2^26 nonces.
        const uint64_t per_iteration = uint64_t{kY7sThreads} * s;
        const uint64_t iters = std::clamp<uint64_t>(MAX_BATCH_NONCES / per_iteration, 1, 256);
        return {s, kY7sThreads, static_cast<uint32_t>(iters)};
    }
    if (layer_max >= 256)
        return {128 * s, 256, 2};
    return {168 * s, 128, 2};
}

LaunchGeometry apply_geometry_options(LaunchGeometry geometry, const GeometryOptions& options) {
    geometry.blocks = options.blocks.value_or(geometry.blocks);
    geometry.threads = options.threads.value_or(geometry.threads);
    geometry.iters = options.iters.value_or(geometry.iters);
    return geometry;
}

}  // namespace vt
