// GPU workers against softgpu (devices 0: 8.9, 1: 12.0), each in its own thread.

#include <gtest/gtest.h>

#include <set>

#include "tests/engine_miner/worker_fixture.hpp"

namespace vt::test {
namespace {

constexpr LaunchGeometry kSmall{4, 64, 2};  // 512 nonces
constexpr uint64_t kSmallBatch = 512;

// The counters of the "nonce counter kept" lines, of one job key or of all.
std::vector<uint64_t> kept_counters(const std::string& text, std::string_view key) {
    constexpr std::string_view head = "[GPU0] job ";
    constexpr std::string_view middle = " : same template, target updated — nonce counter kept (0x";
    std::vector<uint64_t> out;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const size_t key_end = text.find(middle, at);
        const size_t line_end = text.find('\n', at);
        if (key_end == std::string::npos || key_end > line_end)
            continue;
        const std::string_view found(text.data() + at + head.size(), key_end - at - head.size());
        if (key.empty() || found == key)
            out.push_back(std::stoull(text.substr(key_end + middle.size()), nullptr, 16));
    }
    return out;
}

TEST_F(WorkerRun, TwoGpusPushOnlyHostVerifiedShares) {
    ConsoleCapture console;
    start(0, 0, KernelKind::energy, kSmall);
    start(1, 1, KernelKind::prime, {4, 64, 4});
    MiningJob job = make_job("tmpl-1", 1, easy_target(0x08));
    job.source = JOB_SOURCE_BRIDGE;
    job.nonce_prefix = {0xDE, 0xAD, 0xBE, 0xEF};
    job.block_target = easy_target(0x01);
    registry->publish_job(job);

    // Enough batches for the busy figure (every 32nd) on both GPUs.
    ASSERT_TRUE(wait_until([&] { return hashed(0) >= 40 * kSmallBatch && hashed(1) >= 40 * 256; }));
    join_all();
    EXPECT_EQ(hashed(0) % kSmallBatch, 0u);
    EXPECT_EQ(hashed(1) % 256, 0u);  // 4 × 64 × 1: the target is very easy for a search kernel
    EXPECT_EQ(console.count("[GPU1] very easy share target: batch reduced to 4×64×1"), 1u);
    for (size_t slot : {0, 1}) {
        EXPECT_GT(read((*busy)[slot]), 0u);
        EXPECT_LE(read((*busy)[slot]), 1000u);
    }

    const std::vector<ShareCandidate> shares = drain();
    std::set<uint32_t> gpus;
    size_t blocks = 0;
    for (const ShareCandidate& s : shares) {
        expect_verified(s);
        EXPECT_EQ(s.job->key, "tmpl-1");
        gpus.insert(s.gpu);
        blocks += s.block_candidate;
    }
    EXPECT_EQ(gpus, (std::set<uint32_t>{0, 1}));
    EXPECT_GT(blocks, 0u);
    EXPECT_LT(blocks, shares.size());
    EXPECT_EQ(read(stats->gpu_mismatch), 0u);
    EXPECT_EQ(console.count("MISMATCH"), 0u);
}

TEST_F(WorkerRun, WaitsForAJobAndSaysSoOncePerWait) {
    ConsoleCapture console(true);
    const std::string line = paint("[GPU0] waiting for a job", color::dim);
    start(0, 0, KernelKind::energy, kSmall);
    ASSERT_TRUE(wait_until([&] { return console.count(line) > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six polls, none of them printing
    EXPECT_EQ(console.count(line), 1u);
    EXPECT_EQ(hashed(0), 0u);

    registry->publish_job(make_job("a", 1, easy_target(0x10)));
    ASSERT_TRUE(wait_batches(0, 2, kSmallBatch));
    registry->clear_job();
    ASSERT_TRUE(wait_until([&] { return console.count(line) == 2; }));
    const uint64_t after_clear = hashed(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(console.count(line), 2u);
    EXPECT_EQ(hashed(0), after_clear) << "nothing is mined without a job";

    // Quit while waiting: the worker ends after at most one pause and destroys its miner.
    FaultScope counts("");
    quit_flag.store(true);
    threads.front().join();
    EXPECT_EQ(calls("cuStreamDestroy_v2"), 2u);
    EXPECT_FALSE(flag_up(*stop));
}

TEST_F(WorkerRun, JobChangesJudgeTheBatchInFlightAgainstItsOwnJob) {
    ConsoleCapture console(true);
    start(0, 0, KernelKind::energy, kSmall);
    // Templates by header seed; "t1b" repeats t1 with another target, t1c returns to it two jobs later,
    // and after four more templates t1 has been forgotten.
    struct Step {
        const char* key;
        uint64_t seed;
        uint8_t lead;
    };
    const Step steps[] = {{"t1", 1, 0x10},  {"t1b", 1, 0x18}, {"t2", 2, 0x10},
                          {"t1c", 1, 0x10}, {"t3", 3, 0x10},  {"t4", 4, 0x10},
                          {"t5", 5, 0x10},  {"t6", 6, 0x10},  {"t1d", 1, 0x10}};
    for (const Step& s : steps) {
        registry->publish_job(make_job(s.key, s.seed, easy_target(s.lead)));
        // Three batches: the old job's in-flight one, then two of this job.
        ASSERT_TRUE(wait_batches(0, 3, kSmallBatch)) << s.key;
    }
    join_all();

    const std::string text = console.text();
    const std::vector<uint64_t> kept = kept_counters(text, "");
    ASSERT_EQ(kept.size(), 2u) << text;
    ASSERT_EQ(kept_counters(text, "t1b").size(), 1u);
    ASSERT_EQ(kept_counters(text, "t1c").size(), 1u);
    EXPECT_EQ(console.count(std::string(color::grey) + "[GPU0] job t1b : same template"), 1u);
    // t1's counter had advanced by whole batches; returning to it resumes past where t1b stopped.
    EXPECT_GT(kept[0], 0u);
    EXPECT_EQ(kept[0] % kSmallBatch, 0u);
    EXPECT_GE(kept[1], kept[0] + 2 * kSmallBatch);

    std::set<std::string> keys;
    for (const ShareCandidate& s : drain()) {
        expect_verified(s);
        keys.insert(s.job->key);
    }
    EXPECT_EQ(keys.size(), std::size(steps));
    EXPECT_EQ(read(stats->gpu_mismatch), 0u) << "a batch was judged against a job it was not launched for";
}

TEST_F(WorkerRun, VeryEasyTargetsShrinkSearchBatches) {
    ConsoleCapture console(true);
    start(1, 1, KernelKind::prime, {8, 64, 8});
    const std::string reduced = paint("[GPU1] very easy share target: batch reduced to 8×64×1", color::grey);
    Target hardish{};
    hardish[1] = 0x3F;  // tgt32 0x3FFFFF: 2^34 / 2^22 = 4096 nonces = 8 × 64 × 8
    hardish[2] = 0xFF;
    hardish[3] = 0xFF;
    Target all;
    all.fill(0xFF);

    registry->publish_job(make_job("easy", 1, all));
    ASSERT_TRUE(wait_batches(1, 3, 512));
    EXPECT_EQ(console.count(reduced), 1u);
    // Every index passes: far more than the 15 a search launch can return.
    EXPECT_GE(console.count(paint("[GPU1] 512 candidates in batch, 15 reported (cap) — share target too easy",
                                  color::orange)),
              1u);

    registry->publish_job(make_job("easy-again", 2, all));
    ASSERT_TRUE(wait_batches(1, 3, 512));
    EXPECT_EQ(console.count(reduced), 1u) << "same reduction, no new line";

    registry->publish_job(make_job("hard", 3, hardish));
    ASSERT_TRUE(wait_batches(1, 3, 4096));
    EXPECT_EQ(console.count("very easy"), 1u) << "restored silently";

    registry->publish_job(make_job("easy-last", 4, all));
    ASSERT_TRUE(wait_until([&] { return console.count(reduced) == 2; }));
    join_all();
    for (const ShareCandidate& s : drain())
        expect_verified(s);
}

// Stop and quit while a batch is in flight: the batch is collected and processed before the end.
TEST_F(WorkerRun, FinishCollectsTheBatchInFlight) {
    for (bool by_quit : {false, true}) {
        SCOPED_TRACE(by_quit ? "quit" : "stop");
        stop->store(false);
        quit_flag.store(false);
        hashes = zeroed_counters({0, 1});
        registry = job_registry_new();
        registry->publish_job(make_job(by_quit ? "q" : "s", by_quit ? 7 : 8, easy_target(0x10)));
        FaultScope counts("");
        start(0, 0, KernelKind::energy, kSmall);
        ASSERT_TRUE(wait_batches(0, 5, kSmallBatch));
        raise_flag(by_quit ? quit_flag : *stop);
        threads.back().join();
        threads.clear();

        const uint64_t launched = calls("cuLaunchKernel") - 2;  // the job upload launches two kernels
        const uint64_t collected = calls("cuEventSynchronize");
        EXPECT_EQ(launched, collected);
        EXPECT_EQ(hashed(0), collected * kSmallBatch);
        EXPECT_EQ(calls("cuStreamDestroy_v2"), 2u);
        EXPECT_EQ(flag_up(*stop), !by_quit) << "a finishing worker raises no flag";
    }
}

TEST_F(WorkerRun, ThrottlePausesAfterEveryBatch) {
    const auto batches_in = [&](uint64_t throttle_ms, size_t slot) {
        start(slot, static_cast<int32_t>(slot), KernelKind::energy, kSmall, throttle_ms);
        EXPECT_TRUE(wait_until([&] { return hashed(slot) > 0; }));
        const uint64_t from = hashed(slot);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return (hashed(slot) - from) / kSmallBatch;
    };
    registry->publish_job(make_job("t", 1, easy_target(0x10)));
    const uint64_t throttled = batches_in(250, 0);
    const uint64_t unthrottled = batches_in(0, 1);
    EXPECT_LE(throttled, 6u);  // one second holds four pauses, with room for slow machines
    EXPECT_GE(unthrottled, 3 * std::max<uint64_t>(throttled, 1));
}

TEST_F(WorkerRun, LaunchFailureStopsThatWorkerAndRaisesBothFlags) {
    ConsoleCapture console;
    start(0, 0, KernelKind::energy, kSmall);
    start(1, 1, KernelKind::energy, kSmall);
    registry->publish_job(make_job("f", 1, easy_target(0x10)));
    ASSERT_TRUE(wait_until([&] { return hashed(0) > 0 && hashed(1) > 0; }));

    ::testing::internal::CaptureStderr();
    {
        FaultScope faults("cuLaunchKernel:3:999");
        ASSERT_TRUE(wait_until([] { return flag_up(quit_flag); }));
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(calls("cuStreamDestroy_v2"), 4u) << "both miners destroyed";
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    threads.clear();

    constexpr std::string_view head = "[GPU] worker thread stopped on error: GPU ";
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(head, at + 1), std::string::npos) << "one worker failed: " << err;
    const char failed = err[at + head.size()];
    ASSERT_TRUE(failed == '0' || failed == '1') << err;
    const std::string_view line = std::string_view(err).substr(at + head.size() + 1);
    EXPECT_TRUE(line.starts_with(" [energy]: mvn_mine_launch: ")) << err;
    EXPECT_NE(line.find("unknown error\n"), std::string::npos) << err;
    EXPECT_TRUE(flag_up(*stop));
    EXPECT_TRUE(flag_up(quit_flag));
    const size_t survivor = failed == '0' ? 1 : 0;
    EXPECT_GT(hashed(survivor), 0u);
    EXPECT_EQ(hashed(survivor) % kSmallBatch, 0u);
    for (const ShareCandidate& s : drain())
        expect_verified(s);
}

TEST_F(WorkerRun, SlotOutsideTheTablesIsRefused) {
    ::testing::internal::CaptureStderr();
    start(2, 0, KernelKind::energy, kSmall);
    threads.back().join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[GPU] worker thread stopped on error: GPU 0: worker slot 2 is outside the GPU tables\n");
    EXPECT_TRUE(flag_up(*stop));
    EXPECT_TRUE(flag_up(quit_flag));
}

TEST_F(WorkerRun, FailingRandomSourceTakesTheErrorExit) {
    ::testing::internal::CaptureStderr();
    {
        FaultScope counts("");
        start(0, 0, KernelKind::energy, kSmall, 0, 64,
              [](std::span<uint8_t>) -> Result<void> { return fail("getrandom: Function not implemented"); });
        threads.back().join();
        EXPECT_EQ(calls("cuStreamDestroy_v2"), 2u) << "the miner is destroyed";
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[GPU] worker thread stopped on error: GPU 0: no random bytes for the nonces: getrandom: "
              "Function not implemented\n");
    EXPECT_TRUE(flag_up(*stop));
    EXPECT_TRUE(flag_up(quit_flag));
    EXPECT_EQ(hashed(0), 0u);
}

}  // namespace
}  // namespace vt::test
