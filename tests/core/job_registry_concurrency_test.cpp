// A job source publishing, a submitter finishing jobs and share checks asking for validity, all at
// once: every publish retires the previous job, so retirement runs against the other two.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/job_registry.hpp"

namespace vt {
namespace {

TEST(JobRegistryConcurrency, RetirementUnderFinishesAndValidityChecks) {
    constexpr uint64_t publishes = 20000;
    // Every reading moves the clock on by a second, so the grace time also runs out while the threads
    // race (entries expire after 20 readings).
    std::atomic<int64_t> ticks{0};
    auto reg = job_registry_new([&] { return MonoTime(std::chrono::seconds(ticks.fetch_add(1) + 1000)); });
    std::atomic<bool> publishing{true};
    std::atomic<uint64_t> valid{0};
    std::atomic<uint64_t> published{0};

    // The publisher goes on past its count until a checker has found a current job valid, so that the
    // three really overlap however late the others are scheduled.
    std::thread publisher([&] {
        uint64_t seen = 0;
        for (uint64_t i = 0; i < publishes || valid.load() == 0; ++i) {
            MiningJob job;
            // Alternating cut keys: each publish retires the previous job.
            job.key = fmt::format("{}#{}", i % 2 ? "B" : "A", i);
            reg->publish_job(std::move(job));
            const uint64_t generation = reg->current_job().generation;
            EXPECT_GT(generation, seen);
            seen = generation;
            published.store(i + 1);
        }
        publishing = false;
    });

    std::atomic<uint64_t> finishes{0};
    std::thread submitter([&] {
        while (publishing) {
            const JobSnapshot snap = reg->current_job();
            if (!snap.job)
                continue;
            const std::string key = snap.job->key;
            reg->job_done(key);
            finishes.fetch_add(1);
            // Whole keys are never published twice: once finished, the job is not current any more.
            const JobSnapshot after = reg->current_job();
            EXPECT_TRUE(!after.job || after.job->key != key) << key;
            EXPECT_GE(after.generation, snap.generation);
        }
    });

    std::vector<std::thread> checkers;
    for (int t = 0; t < 2; ++t)
        checkers.emplace_back([&] {
            uint64_t seen = 0;
            while (publishing) {
                const JobSnapshot snap = reg->current_job();
                EXPECT_GE(snap.generation, seen);
                seen = snap.generation;
                if (snap.job && reg->job_key_valid(snap.job->key))
                    valid.fetch_add(1);
                reg->job_key_valid("A#0");
                // One entry per key at most, and only the keys in use.
                const std::vector<RetiredJob> retired = reg->retired_jobs();
                std::set<std::string> keys;
                for (const RetiredJob& e : retired)
                    keys.insert(e.key);
                EXPECT_EQ(keys.size(), retired.size());
                for (const std::string& k : keys)
                    EXPECT_TRUE(k == "A" || k == "B") << k;
            }
        });

    publisher.join();
    submitter.join();
    for (auto& t : checkers)
        t.join();

    // Every publish and at most every finish moved the generation on.
    const JobSnapshot end = reg->current_job();
    EXPECT_GE(end.generation, published.load());
    EXPECT_LE(end.generation, published.load() + finishes.load());

    // Quiet again: a finished current job is withdrawn and no longer valid; its predecessor's grace
    // time still runs.
    MiningJob last;
    last.key = "A#last";
    reg->publish_job(last);
    MiningJob next;
    next.key = "B#last";
    reg->publish_job(next);
    reg->job_done("B#last");
    EXPECT_FALSE(reg->current_job().job);
    EXPECT_FALSE(reg->job_key_valid("B#last"));
    EXPECT_TRUE(reg->job_key_valid("A#last"));
}

}  // namespace
}  // namespace vt
