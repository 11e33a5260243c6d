#pragma once
// The worker thread of one GPU: follows the job registry, keeps two batches on the GPU, re-hashes every
// candidate on the host and pushes the confirmed shares. It never talks to the network and never
// chooses the job.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/run_state.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "engine/gpu_miner.hpp"
#include "engine/variants.hpp"
#include "platform/os.hpp"

namespace vt {

struct GpuWorkerArgs {
    uint64_t slot = 0;         // position in the run's GPU list: indexes the two per-GPU tables
    uint64_t throttle_ms = 0;  // pause after each batch, 0 for none
    std::shared_ptr<JobRegistry> registry;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<GpuCounters> hash_counters;
    std::shared_ptr<ShareQueue> queue;
    std::shared_ptr<GpuCounters> busy;
    GpuMiner miner;
    LaunchGeometry geometry;
    // The operating system's generator; tests put a failing one here.
    std::function<Result<void>(std::span<uint8_t>)> random = os_random_bytes;
};

// Runs until the stop or the process-wide quit flag is raised; a GPU failure destroys the miner, says so
// on the standard error stream and raises both flags.
void gpu_worker(GpuWorkerArgs args);

// Recently mined templates (header and nonce prefix), newest first, each with the nonce counter it had
// reached, so that a job returning to one of them resumes where it stopped.
class TemplateMemo {
  public:
    static constexpr size_t CAPACITY = 4;

    // Saves `counter` for the template mined so far and returns the counter to continue with on the new
    // one, or none when the template is new (its counter starts at 0).
    std::optional<uint64_t> switch_to(const Header& header, const std::vector<uint8_t>& prefix,
                                      uint64_t counter);
    size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

  private:
    struct Entry {
        Header header;
        std::vector<uint8_t> prefix;
        uint64_t saved = 0;
    };
    std::vector<Entry> entries_;
};

// What the host hash says of a candidate the GPU reported. A search kernel pre-selects on the digest's
// first 32 bits alone, so its candidates that pass only those are no fault.
enum class CandidateVerdict { share, prefiltered, mismatch };
CandidateVerdict judge_candidate(const Digest& digest, const Target& share_target, bool search);

// The iterations per thread of a search variant's batch: at most about 2^34 / (tgt32 + 1) nonces, at
// least one iteration, at most the configured ones.
uint32_t search_iterations(uint32_t tgt32, uint32_t blocks, uint32_t threads, uint32_t configured);

}  // namespace vt
