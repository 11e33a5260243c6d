#pragma once
// Counters and flags shared by every thread of a mining run. Everything is an atomic word: the hot
// paths (a GPU worker after each batch, the share queue on each push) never wait for the statistics.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vt {

using Counter = std::atomic<uint64_t>;

// Results of the shares of one lane.
struct LaneCounters {
    Counter accepted{0};
    Counter blocks{0};
    Counter late{0};
    Counter rejected{0};
    Counter stale{0};
    Counter duplicates{0};
};

struct MinerStats {
    LaneCounters user;
    LaneCounters dev;
    Counter dedup{0};
    Counter net_errors{0};
    Counter abandoned{0};
    Counter queue_full{0};
    Counter gpu_mismatch{0};
    Counter templates{0};
    Counter jobs_published{0};

    // The counter set of a job's lane: 0 is the user's lane, anything else the dev-fee lane.
    LaneCounters& lane(uint8_t lane_id) { return lane_id == 0 ? user : dev; }
};

inline void bump(Counter& c, uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
}
inline uint64_t read(const Counter& c) {
    return c.load(std::memory_order_relaxed);
}

using StopFlag = std::atomic<bool>;

// One slot per GPU of the run's list, indexed by position in that list (not by device index).
using GpuCounters = std::vector<Counter>;

std::shared_ptr<MinerStats> miner_stats_new();
std::shared_ptr<StopFlag> stop_flag_new();
std::shared_ptr<GpuCounters> zeroed_counters(const std::vector<uint32_t>& gpu_indices);

// Raises a flag; a second raise changes nothing. Returns whether the flag was already up.
inline bool raise_flag(StopFlag& f) {
    return f.exchange(true);
}
inline bool flag_up(const StopFlag& f) {
    return f.load();
}

// Process-wide: the request to stop, raised by the interrupt and terminate signals and by a failing
// GPU worker.
extern StopFlag quit_flag;
// Process-wide, set once by start-up before any thread starts: false with --require-signed-jobs.
extern std::atomic<bool> unsigned_jobs_allowed;

// Signal handler body: touches nothing but quit_flag.
extern "C" void on_stop_signal(int signal_number);

}  // namespace vt
