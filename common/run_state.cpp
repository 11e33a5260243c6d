#include "common/run_state.hpp"

namespace vt {

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

StopFlag quit_flag{false};
std::atomic<bool> unsigned_jobs_allowed{true};

std::shared_ptr<MinerStats> miner_stats_new() {
    return std::make_shared<MinerStats>();
}

std::shared_ptr<StopFlag> stop_flag_new() {
    return std::make_shared<StopFlag>(false);
}

std::shared_ptr<GpuCounters> zeroed_counters(const std::vector<uint32_t>& gpu_indices) {
    return std::make_shared<GpuCounters>(gpu_indices.size());
}

extern "C" void on_stop_signal(int) {
    quit_flag.exchange(true);
}

}  // namespace vt
