#pragma once
// The main thread once every worker runs: one "[stats]" line per interval, then the orderly shutdown
// and the summary.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/run_state.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "platform/error.hpp"

namespace vt {

// A thread started under a name, with a mark the thread sets as its last act so that the main thread
// can tell whether it has finished without blocking on it. Dropping one that was not joined leaves it
// running (it ends with the process).
class NamedThread {
  public:
    NamedThread() = default;
    NamedThread(NamedThread&&) = default;
    NamedThread& operator=(NamedThread&& other) noexcept {
        detach();
        thread_ = std::move(other.thread_);
        done_ = std::move(other.done_);
        return *this;
    }
    ~NamedThread() { detach(); }

    bool started() const { return thread_.joinable(); }
    bool finished() const { return done_ && done_->load(std::memory_order_acquire); }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    void detach() {
        if (thread_.joinable())
            thread_.detach();
    }

  private:
    friend Result<NamedThread> start_named_thread(std::string name, std::move_only_function<void()> body);
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> done_;
};

// Starts `body` on a new thread named `name`; a thread the system cannot start gives its error text.
Result<NamedThread> start_named_thread(std::string name, std::move_only_function<void()> body);

// What NVML reports for one GPU.
struct PowerReading {
    uint32_t power_mw = 0;
    uint32_t limit_mw = 0;
    uint32_t sm_clock_mhz = 0;
};
using PowerReader = std::function<std::optional<PowerReading>(int32_t device)>;
// mvn_nvml_read; none when the call fails.
std::optional<PowerReading> read_power(int32_t device);

// " busy {:.1}%" from per-mille, empty for 0.
std::string busy_text(uint64_t busy_permille);
// "GPU{} {:.1} [{:.0} W {:.2} MH/s/W {} MHz{}]" with a power draw above 0, else "GPU{} {:.1}" and the
// busy figure in brackets when there is one.
std::string gpu_stats_part(int32_t device, double rate_mhs, uint64_t busy_permille,
                           const std::optional<PowerReading>& power);

struct StatsFigures {
    double total_mhs = 0;
    std::vector<std::string> gpu_parts;
    size_t queue_len = 0;
    std::optional<std::string> job;  // the current job's label, none without a job
    uint64_t seconds = 0;            // whole seconds since the loop began
};
std::string stats_line(const StatsFigures& figures, const MinerStats& stats);

// "summary: ..." with the average over max(elapsed, 1e-9) seconds.
std::string summary_line(uint64_t total_hashes, double elapsed_seconds, const MinerStats& stats);

struct RunContext {
    std::vector<int32_t> gpus;  // slot order, device indices
    std::shared_ptr<JobRegistry> registry;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<GpuCounters> hash_counters;
    std::shared_ptr<GpuCounters> busy;
    std::shared_ptr<ShareQueue> queue;
    uint64_t stats_every = 10;
    PowerReader power = read_power;
    std::chrono::milliseconds pool_grace{5000};  // how long the shutdown waits for the pool thread
    const StopFlag* quit = &quit_flag;           // the process-wide request to stop
};

struct RunThreads {
    std::vector<NamedThread> gpu_workers;  // slot order
    std::vector<NamedThread> submitters;
    NamedThread pool;  // "y7pool", when started
};

// Reports until the quit or the stop flag is raised, then shuts down in order and prints the summary.
// True when the pool thread was left running.
bool run_loop(const RunContext& run, RunThreads threads);

// The end of a run stopped before its threads started (an interrupt during start-up): the same
// shutdown line as a stopped run, and a summary of nothing mined.
void shut_down_before_start();

}  // namespace vt
