// The session's decisions without a transport: jobs, answers, routed shares, ticks and stop rules,
// driven with chosen instants.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/job_registry.hpp"
#include "core/poseidon2.hpp"
#include "platform/hex.hpp"
#include "platform/numfmt.hpp"
#include "pool/session_core.hpp"
#include "testing/y7pool/y7_pool.hpp"
#include "tests/support/console_capture.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::ConsoleCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using y7test::easy_target;
using y7test::make_wire_job;

constexpr uint64_t kSession = 7;

class SessionCoreTest : public ::testing::Test {
  protected:
    void SetUp() override { make_ctx(1); }

    void make_ctx(uint64_t in_flight) {
        registry = job_registry_new();
        stats = miner_stats_new();
        queue = share_queue_new(16, stats);
        stop = stop_flag_new();
        ctx = pool_session_context_new(registry, stats, queue, std::make_shared<SessionSenders>(), stop,
                                       in_flight);
    }

    SessionCore core(uint8_t lane = 0, std::shared_ptr<LoopFlag> dev_stop = nullptr) {
        if (!job_seen)
            job_seen = loop_flag_new(false);
        SessionSettings s{"127.0.0.1:1", "", "tok", "acct", lane};
        return SessionCore(kSession, s, ctx, job_seen, std::move(dev_stop), t0);
    }

    std::optional<MiningJob> slot(uint8_t lane) {
        return ctx->lane_jobs->locked([&](LaneJobs::State& st, JobRegistry&) { return st.slots[lane]; });
    }

    // A share on the job now in `lane`'s slot, hashed on the host.
    ShareCandidate share_on(uint8_t lane, uint32_t gpu = 3, uint8_t salt = 1) {
        auto job = std::make_shared<const MiningJob>(*slot(lane));
        ShareCandidate c;
        c.found_at = t0;
        c.job = job;
        std::copy(job->nonce_prefix.begin(), job->nonce_prefix.end(), c.nonce.begin());
        c.nonce.back() = salt;
        c.digest = poseidon2_hash_96(make_preimage(job->header, c.nonce));
        c.gpu = gpu;
        return c;
    }

    static Msg::ShareAck ack(uint64_t job_id, bool accepted, std::optional<std::string> reason = std::nullopt,
                             std::vector<std::string> found = {}) {
        return Msg::ShareAck{job_id, accepted, std::move(reason), std::move(found)};
    }

    ConsoleCapture out;
    MonoTime t0 = mono_now();
    std::shared_ptr<JobRegistry> registry;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<ShareQueue> queue;
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<PoolSessionContext> ctx;
    std::shared_ptr<LoopFlag> job_seen;
};

// ---------------------------------------------------------------- decoding

TEST(DecodeWireJob, AcceptsAndRefuses) {
    const std::string h(64, 'a'), p(64, 'b');
    std::string target = std::string(126, '0') + "01";
    struct Case {
        const char* what;
        WireJob job;
        bool ok;
    } cases[] = {
        {"plain", {1, h, p, std::string(128, 'f')}, true},
        {"blanks and upper case", {1, " \t" + std::string(64, 'A') + "\n", "\u3000" + p, " " + target}, true},
        {"single 1 byte target", {1, h, p, target}, true},
        {"0x prefix", {1, "0x" + h.substr(2), p, target}, false},
        {"zero target", {1, h, p, std::string(128, '0')}, false},
        {"short prefix", {1, h, p.substr(2), target}, false},
        {"odd digits", {1, h + "a", p, target}, false},
        {"long target", {1, h, p, target + "00"}, false},
        {"inner blank", {1, h.substr(0, 32) + " " + h.substr(32), p, target}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_wire_job(c.job).has_value(), c.ok) << c.what;

    auto d = decode_wire_job(cases[1].job);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header[0], 0xaa);
    EXPECT_EQ(d->share_target.back(), 0x01);
}

TEST(ShareDifficultyText, WholeBelowOneE15ThenExponent) {
    EXPECT_EQ(share_difficulty_text(999999999999999.0), "999999999999999");
    EXPECT_EQ(share_difficulty_text(1e15), "1.000e15");
    EXPECT_EQ(share_difficulty_text(1234.5678), "1235");
    EXPECT_EQ(share_difficulty_text(1.0000000000000002), "1");
}

// ---------------------------------------------------------------- jobs

TEST_F(SessionCoreTest, JobIsPublishedOnTheActiveLaneCountedAndPrinted) {
    SessionCore c = core();
    c.on_job(make_wire_job(5, easy_target()));

    JobSnapshot snap = registry->current_job();
    ASSERT_TRUE(snap.job);
    EXPECT_EQ(snap.job->key, "y7-5-1");
    EXPECT_EQ(snap.job->source, JOB_SOURCE_POOL);
    EXPECT_EQ(snap.job->session_id, kSession);
    EXPECT_EQ(snap.job->wire_job_id, 5u);
    EXPECT_EQ(snap.job->share_difficulty, "1");
    EXPECT_EQ(snap.job->nonce_prefix.size(), 32u);
    EXPECT_EQ(snap.job->block_target, Target{});
    EXPECT_EQ(*slot(0), *snap.job);
    EXPECT_TRUE(job_seen->load());
    EXPECT_EQ(read(stats->templates), 1u);
    EXPECT_EQ(read(stats->jobs_published), 1u);

    const WireJob w = make_wire_job(5, easy_target());
    EXPECT_EQ(out.text(), "[pool] job 5 (y7) share diff 1 prefix " + w.nonce_prefix.substr(0, 16) +
                              "… hash " + w.pre_hash.substr(0, 16) + "…\n");
}

TEST_F(SessionCoreTest, SameJobTwiceChangesNothingAndChangedContentReplacesIt) {
    SessionCore c = core();
    c.on_job(make_wire_job(5, easy_target()));
    const uint64_t generation = registry->current_job().generation;
    out.clear();

    c.on_job(make_wire_job(5, easy_target()));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(registry->current_job().generation, generation);
    EXPECT_EQ(read(stats->templates), 1u);

    // Same id, other target: replaced and published; the old content stays valid for its grace time
    // because it was current on the active lane.
    c.on_job(make_wire_job(5, y7test::impossible_target()));
    JobSnapshot snap = registry->current_job();
    EXPECT_EQ(snap.job->key, "y7-5-3");
    EXPECT_THAT(snap.job->share_difficulty, HasSubstr("e"));
    EXPECT_TRUE(registry->job_key_valid("y7-5-1"));
    EXPECT_EQ(read(stats->templates), 2u);
    EXPECT_THAT(out.text(), HasSubstr("[pool] job 5 (y7) share diff 1.341e154"));
}

TEST_F(SessionCoreTest, DevLaneJobIsStoredButNotPublishedAndItsReplacementFinishesIt) {
    SessionCore c = core(1);
    c.on_job(make_wire_job(9, easy_target()));
    EXPECT_FALSE(registry->current_job().job);
    ASSERT_TRUE(slot(1));
    EXPECT_EQ(slot(1)->lane, LANE_DEV);
    EXPECT_EQ(read(stats->templates), 1u);
    EXPECT_EQ(read(stats->jobs_published), 1u);
    EXPECT_THAT(out.text(), HasSubstr("[pool] [dev fee] job 9 (y7) share diff 1 prefix"));

    c.on_job(make_wire_job(9, easy_target(), 2));
    EXPECT_FALSE(registry->job_key_valid("y7-9-1"));
    EXPECT_EQ(slot(1)->key, "y7-9-2");
}

TEST_F(SessionCoreTest, MalformedJobIsIgnoredButNumbered) {
    SessionCore c = core();
    WireJob bad = make_wire_job(4, easy_target());
    bad.pre_hash = "0x" + bad.pre_hash.substr(2);
    c.on_job(bad);
    EXPECT_EQ(out.text(), "[pool] malformed y7 job 4 ignored\n");
    EXPECT_FALSE(slot(0));
    EXPECT_FALSE(job_seen->load());
    EXPECT_EQ(read(stats->templates), 0u);

    c.on_job(make_wire_job(4, easy_target()));
    EXPECT_EQ(slot(0)->key, "y7-4-2");
}

TEST_F(SessionCoreTest, NewJobPurgesQueuedSharesOfFinishedJobs) {
    SessionCore c = core();
    c.on_job(make_wire_job(1, easy_target()));
    ShareCandidate s = share_on(0);
    queue->push_candidate(s, job_key_current(registry));
    ASSERT_EQ(queue->queue_len(), 1u);
    registry->job_done(s.job->key);
    out.clear();

    c.on_job(make_wire_job(2, easy_target()));
    EXPECT_EQ(queue->queue_len(), 0u);
    EXPECT_EQ(read(stats->abandoned), 1u);
    EXPECT_THAT(out.text(), HasSubstr("[pool] 1 candidate(s) abandoned: job expired\n"));
}

// ---------------------------------------------------------------- routed shares and answers

TEST_F(SessionCoreTest, AdmitsOnlyValidSharesOfThisSession) {
    SessionCore c = core();
    c.on_job(make_wire_job(5, easy_target()));
    ShareCandidate good = share_on(0);

    auto share = c.admit_share(good);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->job_id, 5u);
    EXPECT_EQ(share->nonce, hex_encode(good.nonce));
    EXPECT_EQ(share->nonce.size(), 128u);

    MiningJob other = *good.job;
    other.session_id = kSession + 1;
    ShareCandidate foreign = good;
    foreign.job = std::make_shared<const MiningJob>(other);
    EXPECT_FALSE(c.admit_share(foreign));
    EXPECT_EQ(read(stats->abandoned), 1u);

    MiningJob expired = *good.job;
    expired.key = "y7-5-99";
    ShareCandidate old = good;
    old.job = std::make_shared<const MiningJob>(expired);
    EXPECT_FALSE(c.admit_share(old));
    EXPECT_EQ(read(stats->abandoned), 2u);

    MiningJob bridge = *good.job;
    bridge.source = JOB_SOURCE_BRIDGE;
    ShareCandidate b = good;
    b.job = std::make_shared<const MiningJob>(bridge);
    EXPECT_FALSE(c.admit_share(b));
    EXPECT_EQ(read(stats->abandoned), 2u);
}

TEST_F(SessionCoreTest, AnswersAreMatchedByOrderCountedAndPrinted) {
    make_ctx(8);
    SessionCore c = core();
    c.on_job(make_wire_job(5, easy_target()));
    for (uint8_t i = 1; i <= 5; ++i)
        c.share_written(share_on(0, 3, i), t0);
    const ShareCandidate first = share_on(0, 3, 1);
    const std::string diff = fmt_exp(target_difficulty(first.digest), 3);
    out.clear();

    c.on_ack(ack(77, true), t0 + 42ms);  // the job id is not compared
    c.on_ack(ack(5, false), t0);
    c.on_ack(ack(5, false, "Stale share"), t0);
    c.on_ack(ack(5, false, "STALE"), t0);
    c.on_ack(ack(5, false, "low difficulty", {"h1", "h2"}), t0);
    c.on_ack(ack(6, true, std::nullopt, {"lost"}), t0);

    const LaneCounters& u = stats->user;
    EXPECT_EQ(read(u.accepted), 1u);
    EXPECT_EQ(read(u.rejected), 2u);
    EXPECT_EQ(read(u.stale), 2u);
    EXPECT_EQ(read(u.blocks), 2u);
    EXPECT_EQ(read(stats->dev.accepted) + read(stats->dev.rejected), 0u);

    const auto lines = out.lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[GPU3] share ACCEPTED job 77 diff≈" + diff + " (42 ms)");
    EXPECT_EQ(lines[1], "[GPU3] share REJECTED job 5:  (hash " +
                            hex_encode(share_on(0, 3, 2).digest).substr(0, 24) + "… diff≈" +
                            fmt_exp(target_difficulty(share_on(0, 3, 2).digest), 3) + ")");
    EXPECT_THAT(lines[2], HasSubstr("share REJECTED job 5: Stale share (hash"));
    const ShareCandidate fifth = share_on(0, 3, 5);
    EXPECT_EQ(out.count("BLOCK FOUND"), 2u);
    EXPECT_THAT(
        out.text(),
        HasSubstr("h2 block · y7 job 5 diff≈" + fmt_exp(target_difficulty(fifth.digest), 3) + " nonce " +
                  hex_encode(fifth.nonce) + " hash " + hex_encode(fifth.digest).substr(0, 24) + "…"));
    EXPECT_THAT(out.text(), HasSubstr("[pool] unexpected share answer for job 6\n"));
    EXPECT_THAT(out.text(), Not(HasSubstr("lost")));
}

TEST_F(SessionCoreTest, DevLaneAnswersUseTheDevCountersAndSuffix) {
    SessionCore c = core(1);
    c.on_job(make_wire_job(2, easy_target()));
    c.share_written(share_on(1, 0), t0);
    c.on_ack(ack(2, true, std::nullopt, {"blk"}), t0);
    EXPECT_EQ(read(stats->dev.accepted), 1u);
    EXPECT_EQ(read(stats->dev.blocks), 1u);
    EXPECT_EQ(read(stats->user.accepted) + read(stats->user.blocks), 0u);
    EXPECT_THAT(out.text(), HasSubstr("[GPU0] [dev fee] share ACCEPTED job 2"));
    EXPECT_THAT(out.text(), HasSubstr("blk block [dev fee] · y7 job 2"));
}

// ---------------------------------------------------------------- ticks

TEST_F(SessionCoreTest, InFlightLimitAndUnansweredShares) {
    SessionCore c = core();
    c.on_job(make_wire_job(5, easy_target()));
    EXPECT_TRUE(c.share_branch_enabled());
    c.share_written(share_on(0), t0);
    EXPECT_FALSE(c.share_branch_enabled());
    out.clear();

    EXPECT_FALSE(c.on_tick(t0 + 30s, true));
    EXPECT_EQ(c.pending(), 1u);
    EXPECT_EQ(read(stats->net_errors), 0u);

    EXPECT_FALSE(c.on_tick(t0 + 30s + 1ns, true));
    EXPECT_EQ(c.pending(), 0u);
    EXPECT_TRUE(c.share_branch_enabled());
    EXPECT_EQ(read(stats->net_errors), 1u);
    EXPECT_EQ(out.text(), "[GPU3] share of job 5 unanswered for 30 s\n");

    // The late answer finds nothing pending.
    c.on_ack(ack(5, true), t0 + 31s);
    EXPECT_EQ(read(stats->user.accepted), 0u);
    EXPECT_THAT(out.text(), HasSubstr("unexpected share answer for job 5"));
}

// What a session leaves when it ends is counted, never dropped in silence.
TEST_F(SessionCoreTest, EndCountsSharesUnansweredAndNeverSent) {
    SessionCore quiet = core();
    quiet.on_end(0);
    EXPECT_EQ(read(stats->net_errors) + read(stats->abandoned), 0u);
    EXPECT_EQ(out.text(), "");

    SessionCore c = core(1);
    c.on_job(make_wire_job(5, easy_target()));
    c.share_written(share_on(1, 0, 1), t0);
    c.share_written(share_on(1, 0, 2), t0);
    out.clear();
    c.on_end(3);
    EXPECT_EQ(c.pending(), 0u);
    EXPECT_EQ(read(stats->net_errors), 2u);
    EXPECT_EQ(read(stats->abandoned), 3u);
    EXPECT_EQ(out.text(),
              "[pool] [dev fee] 2 share(s) left unanswered: session ended\n"
              "[pool] [dev fee] 3 candidate(s) abandoned: session ended\n");
}

TEST_F(SessionCoreTest, NoJobWarningOnceForUserSessionsOnly) {
    const std::string warning =
        "[pool] connected, but the pool has sent no job yet (its nodes may still be "
        "syncing) — GPUs wait, nothing is mined\n";
    SessionCore user = core();
    user.on_tick(t0 + 30s, true);
    EXPECT_EQ(out.text(), "");
    user.on_tick(t0 + 30s + 1ns, true);
    user.on_tick(t0 + 60s, true);
    EXPECT_EQ(out.text(), warning);

    // A later session of a loop that has seen a job stays quiet; so does every dev-fee session.
    out.clear();
    job_seen->store(true);
    SessionCore again = core();
    again.on_tick(t0 + 40s, true);
    job_seen->store(false);
    SessionCore dev = core(1, loop_flag_new(false));
    dev.on_tick(t0 + 40s, true);
    EXPECT_EQ(out.text(), "");
}

TEST_F(SessionCoreTest, StopRules) {
    struct Case {
        const char* what;
        bool global;
        bool queue_closed;
        bool queue_has_share;
        bool channel_empty;
        bool pending;
        std::chrono::nanoseconds quiet_until;  // the last instant after the first stop tick with no close
    } cases[] = {
        {"global, all done", true, true, false, true, false, -1ns},
        {"global, queue open", true, false, false, true, false, 3s},
        {"global, queue holds a share", true, true, true, true, false, 3s},
        {"global, share in channel", true, true, false, false, false, 3s},
        {"global, share pending", true, true, false, true, true, 3s},
        {"dev, idle", false, false, false, true, false, 1500ms},
        {"dev, share pending", false, false, false, true, true, 3s},
        {"dev, share in channel", false, false, false, false, false, 3s},
    };
    for (const Case& k : cases) {
        make_ctx(4);
        auto dev_stop = loop_flag_new(false);
        SessionCore c = core(k.global ? 0 : 1, k.global ? nullptr : dev_stop);
        c.on_job(make_wire_job(1, easy_target()));
        if (k.queue_has_share)
            queue->push_candidate(share_on(k.global ? 0 : 1), job_key_current(registry));
        if (k.queue_closed)
            queue->close_queue();
        if (k.pending)
            c.share_written(share_on(k.global ? 0 : 1, 0, 9), t0);

        EXPECT_FALSE(c.on_tick(t0, k.channel_empty)) << k.what << ": no stop yet";
        EXPECT_FALSE(c.stopping());
        if (k.global)
            raise_flag(*stop);
        else
            dev_stop->store(true);
        const MonoTime first = t0 + 200ms;
        if (k.quiet_until < 0ns) {
            EXPECT_TRUE(c.on_tick(first, k.channel_empty)) << k.what;
            continue;
        }
        EXPECT_FALSE(c.on_tick(first, k.channel_empty)) << k.what;
        EXPECT_TRUE(c.stopping());
        EXPECT_FALSE(c.on_tick(first + k.quiet_until, k.channel_empty)) << k.what;
        EXPECT_TRUE(c.on_tick(first + k.quiet_until + 1ns, k.channel_empty)) << k.what;
    }
}

}  // namespace
}  // namespace vt
