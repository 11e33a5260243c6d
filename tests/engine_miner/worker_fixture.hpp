#pragma once
// A mining run in miniature: registry, queue, counters and flags, and workers on softgpu devices.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/run_state.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "engine/gpu_miner.hpp"
#include "engine/gpu_worker.hpp"
#include "tests/engine_miner/support.hpp"

namespace vt::test {

class WorkerRun : public ::testing::Test {
  protected:
    void SetUp() override { quit_flag.store(false); }
    void TearDown() override {
        join_all();
        quit_flag.store(false);
    }

    void start(uint64_t slot, int32_t device, KernelKind kind, LaunchGeometry geometry,
               uint64_t throttle_ms = 0, uint32_t cap = 64,
               std::function<Result<void>(std::span<uint8_t>)> random = os_random_bytes) {
        Result<GpuMiner> miner = gpu_miner_new(device, cap, kind);
        ASSERT_TRUE(miner.has_value()) << miner.error().full();
        GpuWorkerArgs args{
            slot,     throttle_ms,      registry, stats, stop, hashes, queue, busy, std::move(*miner),
            geometry, std::move(random)};
        threads.emplace_back(gpu_worker, std::move(args));
    }

    void join_all() {
        raise_flag(*stop);
        for (auto& t : threads)
            if (t.joinable())
                t.join();
    }

    // Closes the queue and takes every share it still holds.
    std::vector<ShareCandidate> drain() {
        queue->close_queue();
        std::vector<ShareCandidate> out;
        while (std::optional<ShareCandidate> s = queue->pop_candidate(*registry))
            out.push_back(std::move(*s));
        return out;
    }

    uint64_t hashed(size_t slot) const { return read((*hashes)[slot]); }

    // Waits until the worker of `slot` has processed `n` more batches of `batch` nonces from now.
    bool wait_batches(size_t slot, uint64_t n, uint64_t batch) {
        const uint64_t target = hashed(slot) + n * batch;
        return wait_until([&] { return hashed(slot) >= target; });
    }

    std::shared_ptr<JobRegistry> registry = job_registry_new();
    std::shared_ptr<MinerStats> stats = miner_stats_new();
    std::shared_ptr<StopFlag> stop = stop_flag_new();
    std::shared_ptr<GpuCounters> hashes = zeroed_counters({0, 1});
    std::shared_ptr<GpuCounters> busy = zeroed_counters({0, 1});
    std::shared_ptr<ShareQueue> queue = share_queue_new(1 << 20, stats);
    std::vector<std::thread> threads;
};

// The host's view of a share: its digest is the hash of its own job's header and its nonce, below that
// job's share target, and marked a block candidate exactly when below the block target.
inline void expect_verified(const ShareCandidate& s) {
    ASSERT_TRUE(s.job);
    EXPECT_EQ(s.digest, poseidon2_hash_96(make_preimage(s.job->header, s.nonce)));
    EXPECT_TRUE(digest_below(s.digest, s.job->share_target));
    EXPECT_EQ(s.block_candidate, digest_below(s.digest, s.job->block_target));
    const size_t prefix = std::min<size_t>(s.job->nonce_prefix.size(), 32);
    EXPECT_TRUE(
        std::equal(s.job->nonce_prefix.begin(), s.job->nonce_prefix.begin() + prefix, s.nonce.begin()));
}

}  // namespace vt::test
