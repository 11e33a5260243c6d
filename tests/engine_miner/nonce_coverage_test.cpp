// Two GPU workers on softgpu (devices 0: 8.9, 1: 12.0) through a run of job changes. Every share
// names its batch and index through its lanes, and the host re-hashes every nonce of every batch: each
// batch number of a GPU was mined once, in full, and gave exactly the shares its job's target asks for.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/pow.hpp"
#include "tests/engine_miner/worker_fixture.hpp"

namespace vt::test {
namespace {

constexpr LaunchGeometry kGeometry{4, 64, 2};
constexpr uint64_t kBatch = 512;
constexpr uint32_t kTop = 0xC0000000;

uint32_t lane(const Nonce& nonce, size_t k) {
    uint32_t v;
    std::memcpy(&v, nonce.data() + 32 + 4 * k, 4);
    return v;
}

// Batch number and index of an energy nonce: lane 0 is (n mod 2^30) + 4i and lane 1 is
// (n >> 30 | 0xC0000000) − 17i; these runs stay below 2^30 batches.
std::pair<uint64_t, uint64_t> batch_and_index(const Nonce& nonce) {
    const uint64_t i = (uint64_t{kTop} - lane(nonce, 1)) / 17;
    return {lane(nonce, 0) - 4 * i, i};
}

struct Mined {
    std::map<uint64_t, std::set<uint64_t>> indices;  // batch → indices of its shares
    std::map<uint64_t, JobHandle> jobs;              // batch → the job of its shares
    BaseLanes lanes{};                               // lanes 2 to 7 at index 0, the same for every batch
    std::array<uint8_t, 32> high{};
};

TEST_F(WorkerRun, EveryNonceIsMinedOnceAcrossBatchesJobChangesAndWorkers) {
    ConsoleCapture console;
    std::atomic<bool> relaying{true};
    std::vector<ShareCandidate> shares;
    // Takes the shares as the relay does.
    std::thread relay([&] {
        while (true) {
            if (std::optional<ShareCandidate> s = queue->pop_candidate(*registry))
                shares.push_back(std::move(*s));
            else if (!relaying && queue->queue_len() == 0)
                return;
        }
    });
    start(0, 0, KernelKind::energy, kGeometry, 0, kBatch);
    start(1, 1, KernelKind::energy, kGeometry, 0, kBatch);

    // t1b is t1's template with another target, t2 leaves it and t1c returns to it; after four more
    // templates t1 is forgotten and t1d starts it again.
    const struct {
        const char* key;
        uint64_t seed;
        uint8_t lead;
    } steps[] = {{"t1", 1, 0x04}, {"t1b", 1, 0x06}, {"t2", 2, 0x04}, {"t1c", 1, 0x04}, {"t3", 3, 0x04},
                 {"t4", 4, 0x04}, {"t5", 5, 0x04},  {"t6", 6, 0x04}, {"t1d", 1, 0x04}};
    // About one nonce in 50 is a share (a few per batch), and each template waits until the relay has
    // taken the shares so far: the queue here is far larger than a real one, and a relay that fell behind
    // by more templates than the registry keeps would see the shares it had not taken dropped as
    // abandoned.
    std::string stalled;
    for (const auto& s : steps) {
        if (!wait_until([&] { return queue->queue_len() == 0; })) {
            stalled = fmt::format("the relay did not catch up before {}", s.key);
            break;
        }
        registry->publish_job(make_job(s.key, s.seed, easy_target(s.lead)));
        if (!(wait_batches(0, 32, kBatch) && wait_batches(1, 32, kBatch))) {
            stalled = fmt::format("the workers stalled on {}", s.key);
            break;
        }
    }
    join_all();
    relaying = false;
    relay.join();
    ASSERT_EQ(stalled, "");
    EXPECT_EQ(console.count("same template, target updated"), 2 * 2u) << "t1b and t1c, on both GPUs";
    EXPECT_GE(hashed(0) + hashed(1), 9 * 2 * 32 * kBatch);
    EXPECT_EQ(read(stats->abandoned), 0u);
    EXPECT_EQ(read(stats->dedup), 0u);
    EXPECT_EQ(read(stats->gpu_mismatch), 0u);

    std::map<uint32_t, Mined> by_gpu;
    std::set<Nonce> nonces;
    for (const ShareCandidate& s : shares) {
        EXPECT_TRUE(nonces.insert(s.nonce).second) << "nonce mined twice on GPU " << s.gpu;
        const auto [n, i] = batch_and_index(s.nonce);
        ASSERT_LT(i, kBatch);
        Mined& m = by_gpu[s.gpu];
        m.indices[n].insert(i);
        const auto [at, added] = m.jobs.emplace(n, s.job);
        EXPECT_EQ(at->second, s.job) << "batch " << n << " of GPU " << s.gpu << " mined for two jobs";
        if (m.lanes[2] == 0) {
            for (size_t k = 2; k < NONCE_LANES; ++k)
                m.lanes[k] = static_cast<uint32_t>(lane(s.nonce, k) - ENERGY_LANE_STEPS[k] * int64_t(i));
            std::copy_n(s.nonce.begin(), 32, m.high.begin());
        }
    }
    ASSERT_EQ(by_gpu.size(), 2u);
    EXPECT_NE(by_gpu[0].lanes, by_gpu[1].lanes) << "both GPUs mine the same nonces";

    // Each GPU mined its batches 0, 1, 2, … and every index of each: re-hashed here, the nonces below
    // the batch's target are exactly its shares.
    const std::array<uint8_t, NONCE_FIXED_SIZE> unused{};
    for (auto& [gpu, m] : by_gpu) {
        SCOPED_TRACE(gpu);
        ASSERT_EQ(m.indices.size(), hashed(gpu) / kBatch);
        ASSERT_EQ(m.indices.rbegin()->first + 1, m.indices.size()) << "a batch number is missing";
        for (const auto& [n, got] : m.indices) {
            BaseLanes base = m.lanes;
            base[0] = static_cast<uint32_t>(n) & 0x3FFFFFFF;
            base[1] = static_cast<uint32_t>(n >> 30) | kTop;
            const MiningJob& job = *m.jobs.at(n);
            std::set<uint64_t> expected;
            for (uint64_t i = 0; i < kBatch; ++i) {
                const std::optional<Nonce> nonce =
                    nonce_from_counter(m.high, unused, base, ENERGY_LANE_STEPS, i);
                ASSERT_TRUE(nonce);
                if (digest_below(poseidon2_hash_96(make_preimage(job.header, *nonce)), job.share_target))
                    expected.insert(i);
            }
            ASSERT_EQ(got, expected) << "batch " << n << " (" << job.key << ")";
        }
    }
}

}  // namespace
}  // namespace vt::test
