// Two GPU workers on softgpu (devices 0: 8.9, 1: 12.0) through a run of job changes. Every share
// names its batch and index through its lanes, and the host re-hashes every nonce of every batch: each
// batch number of a GPU was mined once, in full, and gave exactly the shares its job's target asks for.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

    // Each GPU mined its batches 0, 1, 2, … for the templates in their order and every index of each:
    // re-hashed here, the nonces below the target of a batch's job are exactly its shares, also for the
    // batches that have none. Such a batch names no job: inside a job's run it is that job's; past a
    // job's last share it stays that job's while its re-hash finds no share for it, because each job's
    // batches follow one another and a batch with a share for the job it was mined for shows it.
    std::vector<std::string> published;
    for (const auto& s : steps)
        published.emplace_back(s.key);
    const std::array<uint8_t, NONCE_FIXED_SIZE> unused{};
    for (auto& [gpu, m] : by_gpu) {
        SCOPED_TRACE(gpu);
        ASSERT_EQ(hashed(gpu) % kBatch, 0u);
        const uint64_t batches = hashed(gpu) / kBatch;
        ASSERT_LT(m.indices.rbegin()->first, batches) << "a share of a batch that was not counted";

        struct Run {
            JobHandle job;
            uint64_t last;  // the last batch with a share of the job
        };
        std::vector<Run> runs;
        std::vector<std::string> order;
        for (const auto& [n, job] : m.jobs) {
            if (runs.empty() || runs.back().job != job) {
                runs.push_back({job, n});
                order.push_back(job->key);
            }
            runs.back().last = n;
        }
        ASSERT_EQ(order, published) << "the jobs' batches interleave or a job was not mined";

        const auto shares_of = [&](uint64_t n, const MiningJob& job) {
            BaseLanes base = m.lanes;
            base[0] = static_cast<uint32_t>(n) & 0x3FFFFFFF;
            base[1] = static_cast<uint32_t>(n >> 30) | kTop;
            std::set<uint64_t> expected;
            for (uint64_t i = 0; i < kBatch; ++i) {
                const std::optional<Nonce> nonce =
                    nonce_from_counter(m.high, unused, base, ENERGY_LANE_STEPS, i);
                if (!nonce) {
                    ADD_FAILURE() << "index " << i << " of batch " << n << " has no nonce";
                    continue;
                }
                if (digest_below(poseidon2_hash_96(make_preimage(job.header, *nonce)), job.share_target))
                    expected.insert(i);
            }
            return expected;
        };
        size_t r = 0;
        for (uint64_t n = 0; n < batches; ++n) {
            std::set<uint64_t> expected = shares_of(n, *runs[r].job);
            if (r + 1 < runs.size() && n > runs[r].last && (!expected.empty() || m.jobs.contains(n))) {
                ++r;
                expected = shares_of(n, *runs[r].job);
            }
            const auto mined = m.indices.find(n);
            const std::set<uint64_t> got = mined == m.indices.end() ? std::set<uint64_t>{} : mined->second;
            ASSERT_EQ(got, expected) << "batch " << n << " (" << runs[r].job->key << ")";
        }
    }
}

}  // namespace
}  // namespace vt::test
