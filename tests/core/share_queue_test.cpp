#include "core/share_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/job_registry.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

JobHandle job_with_key(const std::string& key) {
    auto j = std::make_shared<MiningJob>();
    j->key = key;
    return j;
}

ShareCandidate share(const JobHandle& job, uint8_t digest0, uint8_t nonce0, bool block = false) {
    ShareCandidate c;
    c.found_at = mono_now();
    c.job = job;
    c.digest[0] = digest0;
    c.nonce[0] = nonce0;
    c.block_candidate = block;
    return c;
}

const KeyPredicate always = [](std::string_view) { return true; };

class ShareQueueTest : public ::testing::Test {
  protected:
    std::shared_ptr<MinerStats> stats = miner_stats_new();
    std::shared_ptr<JobRegistry> reg = job_registry_new();
    JobHandle job = job_with_key("abc#1");

    void SetUp() override {
        MiningJob j;
        j.key = "abc#1";
        reg->publish_job(j);
    }
    std::vector<uint8_t> drain(ShareQueue& q) {
        std::vector<uint8_t> firsts;
        q.close_queue();
        while (auto c = q.pop_candidate(*reg))
            firsts.push_back(c->digest[0]);
        return firsts;
    }
};

TEST_F(ShareQueueTest, KeepsBestAndEvictsWorst) {
    auto q = share_queue_new(2, stats);
    q->push_candidate(share(job, 30, 1), always);
    q->push_candidate(share(job, 10, 2), always);
    q->push_candidate(share(job, 20, 3), always);
    EXPECT_EQ(q->queue_len(), 2u);
    EXPECT_EQ(read(stats->abandoned), 1u);
    EXPECT_EQ(read(stats->queue_full), 1u);
    EXPECT_EQ(drain(*q), (std::vector<uint8_t>{10, 20}));
}

TEST_F(ShareQueueTest, BlockCandidatesGoFirstAndAreNeverEvicted) {
    auto q = share_queue_new(2, stats);
    q->push_candidate(share(job, 10, 1), always);
    q->push_candidate(share(job, 20, 2), always);
    q->push_candidate(share(job, 90, 3, true), always);  // evicts the 20
    q->push_candidate(share(job, 80, 4, true), always);  // evicts the 10
    q->push_candidate(share(job, 70, 5, true), always);  // blocks alone exceed the capacity
    EXPECT_EQ(q->queue_len(), 3u);
    EXPECT_EQ(read(stats->queue_full), 2u);
    EXPECT_EQ(drain(*q), (std::vector<uint8_t>{70, 80, 90}));
}

TEST_F(ShareQueueTest, WorseShareIntoFullListIsEvictedAtOnceAndThenADuplicate) {
    auto q = share_queue_new(1, stats);
    q->push_candidate(share(job, 10, 1), always);
    q->push_candidate(share(job, 50, 2), always);
    EXPECT_EQ(read(stats->abandoned), 1u);
    EXPECT_EQ(read(stats->queue_full), 1u);
    q->push_candidate(share(job, 50, 2), always);
    EXPECT_EQ(read(stats->dedup), 1u);
    EXPECT_EQ(read(stats->abandoned), 1u);
    EXPECT_EQ(drain(*q), (std::vector<uint8_t>{10}));
}

TEST_F(ShareQueueTest, EqualDigestsLaterFirst) {
    auto q = share_queue_new(8, stats);
    q->push_candidate(share(job, 10, 1), always);
    q->push_candidate(share(job, 10, 2), always);
    auto first = q->pop_candidate(*reg);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->nonce[0], 2);
}

TEST_F(ShareQueueTest, DuplicatesJudgedOnCutKeyAndNonce) {
    auto q = share_queue_new(16, stats);
    q->push_candidate(share(job_with_key("abc#1"), 10, 7), always);
    q->push_candidate(share(job_with_key("abc#2"), 11, 7), always);  // same cut key, same nonce
    EXPECT_EQ(read(stats->dedup), 1u);
    q->push_candidate(share(job_with_key("abd"), 12, 7), always);
    q->push_candidate(share(job_with_key("abc"), 13, 8), always);
    EXPECT_EQ(read(stats->dedup), 1u);
    EXPECT_EQ(q->queue_len(), 3u);
}

TEST_F(ShareQueueTest, PairLeavesTheWindowAfter4096Admissions) {
    auto q = share_queue_new(1, stats);
    auto nonce_share = [&](uint32_t n) {
        ShareCandidate c = share(job, 10, 0);
        std::memcpy(c.nonce.data() + 60, &n, 4);
        return c;
    };
    q->push_candidate(nonce_share(0), always);
    for (uint32_t n = 1; n < SHARE_DUPLICATE_WINDOW; ++n)
        q->push_candidate(nonce_share(n), always);
    q->push_candidate(nonce_share(0), always);  // 4095 admissions later: still in the window
    EXPECT_EQ(read(stats->dedup), 1u);
    q->push_candidate(nonce_share(SHARE_DUPLICATE_WINDOW), always);
    q->push_candidate(nonce_share(0), always);
    EXPECT_EQ(read(stats->dedup), 1u);
    EXPECT_EQ(read(stats->abandoned), SHARE_DUPLICATE_WINDOW + 1);  // every push but the first evicted one
}

TEST_F(ShareQueueTest, ZeroCapacityMeansOne) {
    EXPECT_EQ(share_queue_new(0, stats)->capacity(), 1u);
    EXPECT_EQ(share_queue_new(5, stats)->capacity(), 5u);
}

TEST_F(ShareQueueTest, ClosedQueue) {
    auto q = share_queue_new(4, stats);
    q->close_queue();
    EXPECT_TRUE(q->queue_closed());
    q->push_candidate(share(job, 10, 1), always);
    EXPECT_EQ(read(stats->abandoned), 1u);
    EXPECT_EQ(q->queue_len(), 0u);
    const auto t0 = MonoClock::now();
    EXPECT_FALSE(q->pop_candidate(*reg));
    EXPECT_LT(MonoClock::now() - t0, 150ms);  // no wait on a closed queue
    // The closed queue refuses before it looks for duplicates: the same share again is abandoned too.
    q->push_candidate(share(job, 10, 1), always);
    EXPECT_EQ(read(stats->abandoned), 2u);
    EXPECT_EQ(read(stats->dedup), 0u);
    EXPECT_EQ(q->queue_len(), 0u);
}

TEST_F(ShareQueueTest, ExpiredJobsAreRefusedOrPurgedButBlocksStay) {
    auto q = share_queue_new(8, stats);
    const KeyPredicate current = job_key_current(reg);
    const JobHandle gone = job_with_key("gone");
    q->push_candidate(share(gone, 10, 1), current);
    EXPECT_EQ(read(stats->abandoned), 1u);
    q->push_candidate(share(gone, 11, 2, true), current);  // a block candidate is admitted anyway
    EXPECT_EQ(q->queue_len(), 1u);

    // Shares admitted while their job was valid go at the next purge or pop.
    q->push_candidate(share(job, 20, 3), current);
    q->push_candidate(share(job, 21, 4), current);
    EXPECT_EQ(q->purge_expired(job_keys_equal(std::string("other"))), 2u);
    EXPECT_EQ(read(stats->abandoned), 3u);
    EXPECT_EQ(q->purge_expired(always), 0u);
    EXPECT_EQ(read(stats->abandoned), 3u);

    q->push_candidate(share(job, 22, 5), current);
    reg->job_done("abc#1");
    auto popped = q->pop_candidate(*reg);
    ASSERT_TRUE(popped);
    EXPECT_TRUE(popped->block_candidate);
    EXPECT_EQ(read(stats->abandoned), 4u);
    EXPECT_EQ(q->queue_len(), 0u);
}

// The middle one of a few measurements: a round in which the waiter was not waiting yet, or a slow
// machine's hiccup, does not decide.
MonoClock::duration median(std::vector<MonoClock::duration> d) {
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    return d[d.size() / 2];
}

TEST_F(ShareQueueTest, WaitingPopIsWokenByAPushAndTimesOut) {
    auto q = share_queue_new(8, stats);
    const auto t0 = MonoClock::now();
    EXPECT_FALSE(q->pop_candidate(*reg));
    EXPECT_GE(MonoClock::now() - t0, 150ms);  // the 200 ms wait ran out

    // A push ends a waiting pop at once, not when its 200 ms wait runs out.
    std::vector<MonoClock::duration> latencies;
    for (uint8_t round = 0; round < 7; ++round) {
        std::optional<ShareCandidate> got;
        MonoTime returned;
        std::thread popper([&] {
            got = q->pop_candidate(*reg);
            returned = MonoClock::now();
        });
        std::this_thread::sleep_for(20ms);
        const MonoTime pushed = MonoClock::now();
        q->push_candidate(share(job, 10, round), always);
        popper.join();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->nonce[0], round);
        latencies.push_back(returned - pushed);
    }
    EXPECT_LT(median(latencies), 100ms);
}

TEST_F(ShareQueueTest, CloseWakesEveryWaiter) {
    std::vector<MonoClock::duration> latencies;
    for (int round = 0; round < 5; ++round) {
        auto q = share_queue_new(8, stats);
        std::vector<MonoTime> returned(4);
        std::vector<std::thread> waiters;
        // Poppers loop as the relay does until the queue is closed and empty.
        for (size_t i = 0; i < returned.size(); ++i)
            waiters.emplace_back([&, i] {
                while (!q->pop_candidate(*reg) && !q->queue_closed()) {
                }
                returned[i] = MonoClock::now();
            });
        std::this_thread::sleep_for(20ms);
        const MonoTime closed = MonoClock::now();
        q->close_queue();
        for (auto& t : waiters)
            t.join();
        latencies.push_back(*std::max_element(returned.begin(), returned.end()) - closed);
    }
    // The last waiter too leaves at once, not when its 200 ms wait runs out.
    EXPECT_LT(median(latencies), 100ms);
}

}  // namespace
}  // namespace vt
