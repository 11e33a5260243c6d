// The pool thread against the scripted y7 pool on 127.0.0.1: connect and pin, jobs to the registry,
// shares through the queue and the relay to the pool and back, reconnects, dev-fee lanes, shutdown and
// a misbehaving pool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#if __has_include(<sys/resource.h>)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#define VT_HAVE_RLIMIT 1
#endif

#include "core/job_registry.hpp"
#include "core/poseidon2.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"
#include "pool/pool_thread.hpp"
#include "testing/y7pool/y7_pool.hpp"
#include "tests/support/console_capture.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::ConsoleCapture;
using ::testing::HasSubstr;
using y7test::AnswerRule;
using y7test::easy_target;
using y7test::FakeY7Pool;
using y7test::impossible_target;
using y7test::make_wire_job;
using y7test::PoolLog;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const MonoTime until = mono_now() + limit;
    while (!pred()) {
        if (mono_now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

PoolSettings settings_for(const FakeY7Pool& user, const FakeY7Pool* dev = nullptr) {
    PoolSettings s;
    s.address = user.address();
    s.cert_pin = user.pin_hex();
    s.token = "tok-user";
    s.account = "acct.rig";
    if (dev)
        s.dev = PoolLane{dev->address(), dev->pin_hex(), "tok-dev", "devacct.dev"};
    return s;
}

// The shared state start-up builds, and the pool thread on it.
class PoolRun {
  public:
    ~PoolRun() {
        if (thread_.joinable())
            shutdown(30s);
    }

    void start(PoolSettings settings, DevFeeHandle schedule = nullptr, uint64_t in_flight = 8) {
        PoolThreadArgs args{std::move(settings),
                            registry,
                            stats,
                            queue,
                            stop,
                            schedule ? schedule : dev_fee_off(mono_now()),
                            1s,
                            in_flight,
                            write_limit};
        thread_ = std::thread([args = std::move(args), done = done_]() mutable {
            pool_runtime_thread(std::move(args));
            done->set_value();
        });
    }

    // Stop flag, closed queue, then the thread's return; false when it did not return within `limit`.
    bool shutdown(std::chrono::seconds limit = 10s) {
        raise_flag(*stop);
        queue->close_queue();
        const bool returned = finished_.wait_for(limit) == std::future_status::ready;
        if (returned)
            thread_.join();
        else
            thread_.detach();  // leaves the test binary to fail rather than hang
        return returned;
    }

    bool returned() const { return finished_.wait_for(0s) == std::future_status::ready; }

    JobHandle current() const { return registry->current_job().job; }

    bool wait_job(const std::function<bool(const MiningJob&)>& pred, std::chrono::milliseconds limit = 20s) {
        return eventually(
            [&] {
                JobHandle j = current();
                return j && pred(*j);
            },
            limit);
    }

    // A share on `job`, hashed on the host, pushed into the queue as a GPU worker would (`admit` stands
    // for the worker's look at the registry).
    ShareCandidate push_share(JobHandle job, uint32_t gpu, uint8_t salt, KeyPredicate admit = nullptr) {
        ShareCandidate c;
        c.found_at = mono_now();
        c.job = job;
        std::copy(job->nonce_prefix.begin(), job->nonce_prefix.end(), c.nonce.begin());
        c.nonce[40] = salt;
        c.nonce[63] = static_cast<uint8_t>(gpu);
        c.digest = poseidon2_hash_96(make_preimage(job->header, c.nonce));
        c.gpu = gpu;
        c.block_candidate = digest_below(c.digest, job->block_target);
        queue->push_candidate(c, admit ? admit : job_key_current(registry));
        return c;
    }

    ConsoleCapture out;
    std::chrono::milliseconds write_limit = kShareAnswerLimit;
    std::shared_ptr<JobRegistry> registry = job_registry_new();
    std::shared_ptr<MinerStats> stats = miner_stats_new();
    std::shared_ptr<ShareQueue> queue = share_queue_new(64, stats);
    std::shared_ptr<StopFlag> stop = stop_flag_new();

  private:
    std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
    std::future<void> finished_ = done_->get_future();
    std::thread thread_;
};

size_t hellos(const PoolLog& l) {
    return l.hellos.size();
}

TEST(PoolThread, ConnectsWithThePinAndReportsAWrongOne) {
    FakeY7Pool pool;
    {
        PoolRun run;
        run.start(settings_for(pool));
        ASSERT_TRUE(run.out.wait_for("[pool] connected to " + pool.address() + " (y7-pool/1) as acct.rig\n"));
        ASSERT_TRUE(pool.wait_for([](const PoolLog& l) { return hellos(l) == 1; }));
        EXPECT_EQ(pool.log().hellos[0], (Msg::Hello{"tok-user", "acct.rig"}));
        EXPECT_TRUE(run.shutdown());
    }
    struct Case {
        const char* pin;
        const char* text;
    } cases[] = {
        {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
         "pool certificate SHA-256 fingerprint mismatch"},
        {"0x00112233", "pool certificate fingerprint must be 64 hex digits"},
    };
    for (const Case& c : cases) {
        PoolRun run;
        PoolSettings s = settings_for(pool);
        s.cert_pin = c.pin;
        run.start(s);
        ASSERT_TRUE(run.out.wait_for("[pool] y7 connection ended: ")) << c.pin;
        EXPECT_TRUE(run.out.wait_for(" — GPUs paused, retry in 1 s\n"));
        EXPECT_THAT(run.out.text(), HasSubstr(c.text));
        EXPECT_THAT(run.out.text(), ::testing::Not(HasSubstr("connected to")));
        EXPECT_GE(read(run.stats->net_errors), 1u);
        EXPECT_TRUE(run.shutdown());
    }
    EXPECT_EQ(hellos(pool.log()), 1u);
}

TEST(PoolThread, JobsReachTheRegistryAndSharesComeBackCounted) {
    FakeY7Pool pool;
    pool.set_hello_jobs({make_wire_job(11, easy_target())});
    PoolRun run;
    run.start(settings_for(pool));
    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.wire_job_id == 11; }));
    JobHandle job = run.current();
    EXPECT_EQ(job->key, "y1-11-1");
    EXPECT_EQ(hex_encode(job->header), make_wire_job(11, easy_target()).pre_hash);
    EXPECT_TRUE(run.out.wait_for("[pool] job 11 (y7) share diff 1 prefix "));

    // One share at a time, so that the queue's best-first order does not reorder them.
    struct Step {
        AnswerRule rule;
        const char* line;
    } steps[] = {
        {{}, "[GPU2] share ACCEPTED job 11 diff≈"},
        {{AnswerRule::Kind::stale, "", {}}, "[GPU2] share REJECTED job 11: stale job (hash "},
        {{AnswerRule::Kind::reject, "", {"blockhash-1", "blockhash-2"}},
         "[GPU2] share REJECTED job 11:  (hash "},
    };
    uint8_t salt = 0;
    for (const Step& s : steps) {
        pool.push_answers({s.rule});
        run.push_share(job, 2, ++salt);
        EXPECT_TRUE(run.out.wait_for(s.line)) << s.line;
    }
    EXPECT_TRUE(run.out.wait_for("blockhash-2 block · y7 job 11 diff≈"));
    EXPECT_EQ(read(run.stats->user.accepted), 1u);
    EXPECT_EQ(read(run.stats->user.stale), 1u);
    EXPECT_EQ(read(run.stats->user.rejected), 1u);
    EXPECT_EQ(read(run.stats->user.blocks), 2u);

    // The pool checks the hash itself: a share that misses the job's target is refused.
    pool.send_job(make_wire_job(12, impossible_target(), 2));
    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.wire_job_id == 12; }));
    EXPECT_TRUE(run.out.wait_for("[pool] job 12 (y7) share diff 1.341e154 prefix"));
    run.push_share(run.current(), 1, 50);
    EXPECT_TRUE(run.out.wait_for("[GPU1] share REJECTED job 12: low difficulty share (hash "));
    EXPECT_EQ(read(run.stats->user.rejected), 2u);

    const PoolLog log = pool.log();
    ASSERT_EQ(log.shares.size(), 4u);
    EXPECT_TRUE(log.shares[0].meets_target);
    EXPECT_FALSE(log.shares[3].meets_target);
    EXPECT_EQ(read(run.stats->templates), 2u);
    EXPECT_EQ(read(run.stats->dev.accepted) + read(run.stats->dev.rejected), 0u);
    EXPECT_TRUE(run.shutdown());
}

// A hostile pool's texts (account shown back, share answers, found blocks, closing reason) reach the
// console escaped and bounded, colours off or not; the account goes out unchanged and the raw reason
// still decides stale.
TEST(PoolThread, HostilePoolTextsArePrintedEscapedAndBounded) {
    FakeY7Pool pool;
    pool.set_hello_jobs({make_wire_job(11, easy_target())});
    PoolRun run;
    PoolSettings s = settings_for(pool);
    s.account = "acct\x1b[5m.rig";
    run.start(s);
    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.wire_job_id == 11; }));
    EXPECT_TRUE(run.out.wait_for(" (y7-pool/1) as acct\\u{1b}[5m.rig\n"));
    ASSERT_TRUE(pool.wait_for([](const PoolLog& l) { return hellos(l) == 1; }));
    EXPECT_EQ(pool.log().hellos[0].account, "acct\x1b[5m.rig");

    struct Step {
        AnswerRule rule;
        std::string line;
    } steps[] = {
        {{AnswerRule::Kind::reject, "\x1b[32mall fine\x07\r", {"\x1b]0;owned\x07"}},
         "[GPU0] share REJECTED job 11: \\u{1b}[32mall fine\\u{7}\\r (hash "},
        {{AnswerRule::Kind::reject, std::string(1500, 'r'), {}},
         "[GPU0] share REJECTED job 11: " + std::string(kPeerTextShownChars, 'r') + "… (1500 bytes) (hash "},
        {{AnswerRule::Kind::reject, "\x1b[1mSTALE\x1b[0m", {}},
         "[GPU0] share REJECTED job 11: \\u{1b}[1mSTALE\\u{1b}[0m (hash "},
    };
    uint8_t salt = 0;
    for (const Step& step : steps) {
        pool.push_answers({step.rule});
        run.push_share(run.current(), 0, ++salt);
        EXPECT_TRUE(run.out.wait_for(step.line)) << step.line;
    }
    EXPECT_TRUE(run.out.wait_for("\\u{1b}]0;owned\\u{7} block · y7 job 11 diff≈"));
    EXPECT_EQ(read(run.stats->user.rejected), 2u);
    EXPECT_EQ(read(run.stats->user.stale), 1u);

    pool.close_all("\x1b[2J" + std::string(900, 'c'));
    EXPECT_TRUE(run.out.wait_for("(application code 0: \"\\u{1b}[2J" +
                                 std::string(kPeerTextShownChars - 4, 'c') +
                                 "\"… (904 bytes)) — GPUs paused, retry in 1 s\n"));
    for (char raw : {'\x1b', '\x07', '\r'})
        EXPECT_EQ(run.out.text().find(raw), std::string::npos) << run.out.text();
    EXPECT_TRUE(run.shutdown());
}

TEST(PoolThread, InFlightLimitHoldsRoutedSharesUntilAnAnswer) {
    FakeY7Pool pool;
    pool.set_hello_jobs({make_wire_job(3, easy_target())});
    pool.set_default_answer({AnswerRule::Kind::silent, "", {}});
    PoolRun run;
    run.start(settings_for(pool), nullptr, 1);
    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.wire_job_id == 3; }));
    run.push_share(run.current(), 0, 1);
    run.push_share(run.current(), 0, 2);
    ASSERT_TRUE(pool.wait_for([](const PoolLog& l) { return l.shares.size() == 1; }));
    EXPECT_FALSE(pool.wait_for([](const PoolLog& l) { return l.shares.size() > 1; }, 700ms));

    pool.send_msg(Msg::ShareAck{3, true, std::nullopt, {}});
    EXPECT_TRUE(pool.wait_for([](const PoolLog& l) { return l.shares.size() == 2; }));
    pool.send_msg(Msg::ShareAck{3, false, "late", {}});
    EXPECT_TRUE(run.out.wait_for("share REJECTED job 3: late"));
    EXPECT_EQ(read(run.stats->user.accepted), 1u);
    EXPECT_TRUE(run.shutdown());
}

TEST(PoolThread, ReconnectsAfterThePoolEndsTheConnection) {
    FakeY7Pool pool;
    pool.set_hello_jobs({make_wire_job(21, easy_target())});
    PoolRun run;
    run.start(settings_for(pool));
    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.key == "y1-21-1"; }));

    pool.close_all("maintenance");
    ASSERT_TRUE(run.out.wait_for("[pool] y7 connection ended: "));
    const MonoTime ended = mono_now();
    EXPECT_TRUE(run.out.wait_for(" — GPUs paused, retry in 1 s\n"));
    EXPECT_THAT(run.out.text(), HasSubstr("maintenance"));
    EXPECT_EQ(read(run.stats->net_errors), 1u);
    // The withdrawn job leaves the GPUs without work until the next session's first job.
    EXPECT_TRUE(eventually([&] { return !run.current() || run.current()->key != "y1-21-1"; }));

    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.key == "y2-21-1"; }));
    EXPECT_GE(mono_now() - ended, 900ms);  // the reconnect delay
    EXPECT_EQ(hellos(pool.log()), 2u);
    EXPECT_EQ(run.out.count("connected to "), 2u);
    EXPECT_TRUE(run.shutdown());
}

// The pool keeps the connection open but gives up the stream: the session ends, every share of the old
// job is counted (unanswered ones as network errors, the others as abandoned), and the next session
// mines.
TEST(PoolThread, StreamFaultsEndTheSessionAndItReconnects) {
    struct Case {
        const char* name;
        std::function<void(FakeY7Pool&)> act;
        bool noticed_on_write;  // only the next write shows it
        bool names_pool;        // the reason begins with the pool's address
        std::string text;
    } cases[] = {
        {"stops reading", [](FakeY7Pool& p) { p.stop_reading_all(7); }, true, true,
         "stopped reading the stream (STOP_SENDING)"},
        {"resets", [](FakeY7Pool& p) { p.reset_all(9); }, false, true,
         "reset the stream (application code 9)"},
        {"finishes", [](FakeY7Pool& p) { p.finish_all(); }, false, false, "connection closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeY7Pool pool;
        pool.set_hello_jobs({make_wire_job(31, easy_target())});
        pool.set_default_answer({AnswerRule::Kind::silent, "", {}});
        PoolRun run;
        run.start(settings_for(pool));
        ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.key == "y1-31-1"; }));
        const JobHandle old_job = run.current();
        run.push_share(old_job, 0, 1);
        uint64_t old_shares = 1;
        ASSERT_TRUE(pool.wait_for([](const PoolLog& l) { return l.shares.size() == 1; }));

        c.act(pool);
        // A write after the STOP_SENDING has arrived shows it.
        for (uint8_t salt = 10; c.noticed_on_write && salt < 60; ++salt) {
            if (run.out.wait_for("[pool] y7 connection ended: ", 100ms))
                break;
            run.push_share(old_job, 0, salt);
            ++old_shares;
        }
        ASSERT_TRUE(run.out.wait_for("[pool] y7 connection ended: "));
        EXPECT_TRUE(run.out.wait_for(" — GPUs paused, retry in 1 s\n"));
        const std::string reason = c.names_pool ? pool.address() + " " + c.text : c.text;
        EXPECT_THAT(run.out.text(), HasSubstr("[pool] y7 connection ended: " + reason + " — GPUs paused"));
        // A share of the old job that reached the queue before the workers saw the job go.
        run.push_share(old_job, 0, 3, [](std::string_view) { return true; });
        ++old_shares;
        // Besides the session's end, one network error per share left unanswered.
        EXPECT_TRUE(eventually(
            [&] { return read(run.stats->net_errors) - 1 + read(run.stats->abandoned) == old_shares; }));
        EXPECT_GE(read(run.stats->net_errors), 2u);

        ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.key == "y2-31-1"; }));
        pool.push_answers({{}});
        run.push_share(run.current(), 0, 4);
        EXPECT_TRUE(run.out.wait_for("[GPU0] share ACCEPTED job 31"));
        EXPECT_EQ(read(run.stats->user.accepted), 1u);
        EXPECT_EQ(read(run.stats->user.rejected) + read(run.stats->user.stale), 0u);
        EXPECT_EQ(read(run.stats->net_errors) - 1 + read(run.stats->abandoned), old_shares);
        EXPECT_THAT(run.out.text(), HasSubstr("share(s) left unanswered: session ended\n"));
        EXPECT_THAT(run.out.text(), ::testing::Not(HasSubstr("unanswered for")));
        // No share of the old session reached the new one.
        const PoolLog log = pool.log();
        ASSERT_EQ(log.hello_conns.size(), 2u);
        EXPECT_EQ(std::count_if(log.shares.begin(), log.shares.end(),
                                [&](const y7test::ReceivedShare& r) { return r.conn == log.hello_conns[1]; }),
                  1);
        EXPECT_TRUE(run.shutdown());
    }
}

// A pool that keeps the connection but never opens its stream's flow-control window again: room for
// the Hello and `shares` Share frames of job 41, and no more.
testpool::ServerOptions window_for(size_t shares) {
    testpool::ServerOptions o;
    o.stream_window = encode_frame(Msg::Hello{"tok-user", "acct.rig"})->size() +
                      shares * encode_frame(Msg::Share{41, std::string(128, '0')})->size();
    o.extend_windows = false;
    return o;
}

std::string stall_line(const FakeY7Pool& pool, const Msg& msg) {
    return fmt::format(
        "[pool] y7 connection ended: {} did not take a {}-byte message within 1500 ms (the "
        "stream's flow-control window is closed) — GPUs paused, retry in 1 s\n",
        pool.address(), encode_frame(msg)->size());
}

TEST(PoolThread, ShareThePoolDoesNotTakeEndsTheSessionAtTheLimitAndEveryShareIsCounted) {
    FakeY7Pool pool(window_for(1));
    pool.set_hello_jobs({make_wire_job(41, easy_target())});
    pool.set_default_answer({AnswerRule::Kind::silent, "", {}});
    PoolRun run;
    run.write_limit = 1500ms;
    run.start(settings_for(pool));
    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.key == "y1-41-1"; }));
    const JobHandle old_job = run.current();
    run.push_share(old_job, 0, 1);  // fills the window, and stays unanswered
    ASSERT_TRUE(pool.wait_for([](const PoolLog& l) { return l.shares.size() == 1; }));

    // The next one does not fit: its write holds the session until the limit; the others wait for it.
    const MonoTime stalled = mono_now();
    for (uint8_t salt = 2; salt <= 4; ++salt)
        run.push_share(old_job, 0, salt);
    ASSERT_TRUE(run.out.wait_for(stall_line(pool, Msg::Share{41, std::string(128, '0')}), 30s));
    EXPECT_GE(mono_now() - stalled, 1500ms);
    EXPECT_THAT(run.out.text(), HasSubstr("[pool] 1 share(s) left unanswered: session ended\n"));
    // The session's end and its unanswered share are network errors; the three never sent are abandoned,
    // wherever they were (being written, routed to the session, or still queued).
    EXPECT_TRUE(eventually([&] { return read(run.stats->abandoned) == 3; }));
    EXPECT_EQ(read(run.stats->net_errors), 2u);

    // The program reconnects and mines on.
    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.key == "y2-41-1"; }));
    pool.push_answers({{}});
    run.push_share(run.current(), 0, 5);
    EXPECT_TRUE(run.out.wait_for("[GPU0] share ACCEPTED job 41"));
    EXPECT_EQ(read(run.stats->user.accepted), 1u);
    EXPECT_EQ(read(run.stats->abandoned), 3u);
    EXPECT_EQ(read(run.stats->net_errors), 2u);
    const PoolLog log = pool.log();
    ASSERT_EQ(log.hello_conns.size(), 2u);
    EXPECT_EQ(log.shares.size(), 2u);
    EXPECT_TRUE(run.shutdown());
}

TEST(PoolThread, HelloThePoolDoesNotTakeEndsTheSessionWithALine) {
    FakeY7Pool pool(window_for(0));
    PoolRun run;
    run.write_limit = 1500ms;
    PoolSettings s = settings_for(pool);
    s.account = "acct.rig2";  // one byte more than the window
    run.start(s);
    const std::string line = stall_line(pool, Msg::Hello{"tok-user", "acct.rig2"});
    ASSERT_TRUE(run.out.wait_for(line, 30s));
    // And again on the next connection: the program keeps trying, and says so each time.
    ASSERT_TRUE(run.out.wait_for(line, 30s, 2));
    EXPECT_THAT(run.out.text(), ::testing::Not(HasSubstr("connected to")));
    EXPECT_GE(read(run.stats->net_errors), 2u);
    EXPECT_TRUE(pool.log().hellos.empty());
    EXPECT_TRUE(run.shutdown());
}

TEST(PoolThread, MisbehavingPoolEndsTheSessionWithoutHarm) {
    FakeY7Pool pool;
    pool.set_hello_jobs({make_wire_job(1, easy_target())});
    PoolRun run;
    run.start(settings_for(pool));

    auto frame_of = [](uint32_t n, std::string body) {
        std::string f(4, '\0');
        for (int i = 0; i < 4; ++i)
            f[i] = static_cast<char>(n >> (24 - 8 * i));
        return f + body;
    };
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {frame_of(5, "nojso"), "at line 1 column"},
        {frame_of(0, ""), "at line 1 column"},
        {frame_of(2049, std::string(2049, ' ')), "message size 2049 too large"},
        {frame_of(0xffffffffu, ""), "message size 4294967295 too large"},
        {*encode_frame(Msg::Hello{"t", "a"}),
         "unexpected message from pool: Hello { token: \"t\", account: \"a\" }"},
        {*encode_frame(Msg::Share{1, "00"}), "unexpected message from pool: Share { job_id: 1"},
        {frame_of(2, "{}") + std::string(5000, 'x'), "at line 1 column"},
        // The pool's own texts in the reason are escaped and bounded.
        {frame_of(20, R"({"\u001b[2Jevil":{}})"), "unknown variant `\\u{1b}[2Jevil`, expected one of"},
        {*encode_frame(Msg::Hello{"\x1b[2J" + std::string(1500, 't'), "a"}),
         "unexpected message from pool: Hello { token: \"\\u{1b}[2J" + std::string(196, 't') +
             "\"… (1504 bytes), account: \"a\" }"},
    };
    size_t round = 0;
    for (const Case& c : cases) {
        ++round;
        ASSERT_TRUE(pool.wait_for([&](const PoolLog& l) { return hellos(l) == round; })) << c.text;
        ASSERT_TRUE(run.wait_job([&](const MiningJob& j) { return j.session_id == round; })) << c.text;
        pool.send_raw(c.bytes);
        EXPECT_TRUE(run.out.wait_for("[pool] y7 connection ended: ", 20s, round)) << c.text;
        EXPECT_THAT(run.out.text(), HasSubstr(c.text));
    }
    EXPECT_EQ(run.out.text().find('\x1b'), std::string::npos) << run.out.text();
    // Still alive: the next session connects and mines.
    EXPECT_TRUE(run.wait_job([&](const MiningJob& j) { return j.session_id == round + 1; }));
    EXPECT_EQ(read(run.stats->net_errors), round);
    EXPECT_TRUE(run.shutdown());
}

TEST(PoolThread, ShutdownClosesWithByeAndReturns) {
    FakeY7Pool pool;
    pool.set_hello_jobs({make_wire_job(1, easy_target())});
    PoolRun run;
    run.start(settings_for(pool));
    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.wire_job_id == 1; }));

    const MonoTime asked = mono_now();
    ASSERT_TRUE(run.shutdown());
    // Queue closed and empty, nothing pending: the close comes at the next tick, far inside 3 s.
    EXPECT_LT(mono_now() - asked, 3s);
    ASSERT_TRUE(pool.wait_for([](const PoolLog& l) { return !l.ends.empty(); }));
    const testpool::ConnEnd end = pool.log().ends[0];
    EXPECT_EQ(end.kind, testpool::ConnEnd::Kind::peer_closed);
    EXPECT_TRUE(end.application);
    EXPECT_EQ(end.code, 0u);
    EXPECT_EQ(end.reason, "bye");
    EXPECT_THAT(run.out.text(), ::testing::Not(HasSubstr("connection ended")));
}

TEST(PoolThread, DevFeeWindowSwitchesLanes) {
    FakeY7Pool user, dev;
    user.set_hello_jobs({make_wire_job(100, easy_target(), 1)});
    dev.set_hello_jobs({make_wire_job(200, easy_target(), 2)});
    // A 100 s period gives a 2 s window after 98 s; starting 92 s in puts the window 6 s ahead.
    const MonoTime started = mono_now();
    auto schedule = dev_fee_pool("devaddress", 100, started - 92s);
    ASSERT_TRUE(schedule);
    PoolRun run;
    run.start(settings_for(user, &dev), *schedule);

    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.wire_job_id == 100; }));
    ASSERT_TRUE(dev.wait_for([](const PoolLog& l) { return hellos(l) == 1; }));
    const auto dev_hello = mono_now() - started;
    EXPECT_EQ(dev.log().hellos[0], (Msg::Hello{"tok-dev", "devacct.dev"}));
    EXPECT_EQ(run.current()->lane, LANE_USER);  // the lead: connected, but not mined yet
    EXPECT_TRUE(run.out.wait_for("[pool] [dev fee] job 200 (y7)"));

    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.lane == LANE_DEV; }, 15s));
    const auto window_start = mono_now() - started;
    EXPECT_EQ(run.current()->key, "y2-200-1");  // session ids run across both lanes
    EXPECT_GT(window_start - dev_hello, 2s);    // opened about 5 s ahead
    run.push_share(run.current(), 4, 1);
    EXPECT_TRUE(run.out.wait_for("[GPU4] [dev fee] share ACCEPTED job 200"));

    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.lane == LANE_USER; }, 15s));
    const auto window_end = mono_now() - started;
    EXPECT_EQ(run.current()->key, "y1-100-1");
    EXPECT_GT(window_end - window_start, 1s);
    EXPECT_LT(window_end - window_start, 4s);
    // Told to stop after the window, the dev session closes in order by itself.
    ASSERT_TRUE(dev.wait_for([](const PoolLog& l) { return !l.ends.empty(); }, 10s));
    EXPECT_EQ(dev.log().ends[0].reason, "bye");

    EXPECT_EQ(read(run.stats->dev.accepted), 1u);
    EXPECT_EQ(read(run.stats->user.accepted), 0u);
    EXPECT_EQ(run.out.count("connected to "), 1u);  // dev sessions print no connected line
    EXPECT_EQ(read(run.stats->net_errors), 0u);
    EXPECT_TRUE(run.shutdown());
}

TEST(PoolThread, FailingDevFeeSessionsReportOnceAndLeaveTheUserLaneActive) {
    FakeY7Pool user, dev;
    user.set_hello_jobs({make_wire_job(100, easy_target())});
    PoolSettings s = settings_for(user, &dev);
    s.dev->cert_pin = std::string(64, '0');
    // Inside the lead at once; the window runs from 4 s to 6 s.
    const MonoTime started = mono_now();
    auto schedule = dev_fee_pool("devaddress", 100, started - 94s);
    ASSERT_TRUE(schedule);
    PoolRun run;
    run.start(s, *schedule);
    ASSERT_TRUE(run.wait_job([](const MiningJob& j) { return j.wire_job_id == 100; }));
    ASSERT_TRUE(run.out.wait_for("[pool] dev fee session: "));
    EXPECT_THAT(run.out.text(), HasSubstr("pool certificate SHA-256 fingerprint mismatch"));

    // Retries every 2 s until the window is over, quietly; the user job is mined all along.
    while (mono_now() - started < 7s) {
        EXPECT_EQ(run.current()->lane, LANE_USER);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(run.out.count("dev fee session: "), 1u);
    EXPECT_EQ(read(run.stats->net_errors), 0u);
    EXPECT_TRUE(dev.log().hellos.empty());
    EXPECT_GE(dev.log().ends.size(), 2u);  // it did retry
    EXPECT_TRUE(run.shutdown());
}

TEST(PoolThread, ReturnsOnlyOnceItsRelayHasDrainedTheClosedQueue) {
    PoolRun run;
    raise_flag(*run.stop);
    PoolSettings s;
    s.address = "127.0.0.1:9";
    s.cert_pin = "not a pin";  // the session fails at once, and the loop ends on the stop flag
    run.start(s);
    // A bridge job's share: the relay counts it as abandoned, but only while it runs.
    auto bridge_job = std::make_shared<MiningJob>();
    bridge_job->source = JOB_SOURCE_BRIDGE;
    bridge_job->key = "bridge-1";
    ShareCandidate c;
    c.found_at = mono_now();
    c.job = bridge_job;
    c.digest.fill(0x10);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(run.returned());
    run.queue->push_candidate(c, [](std::string_view) { return true; });
    EXPECT_TRUE(eventually([&] { return read(run.stats->abandoned) == 1; }));
    EXPECT_FALSE(run.returned());
    ASSERT_TRUE(run.shutdown());
    EXPECT_EQ(run.queue->queue_len(), 0u);
}

#ifdef VT_HAVE_RLIMIT
// In a child process without a free file descriptor, the runtime cannot get its reactor: the pool
// thread must say so and stop the run, not end the process.
void pool_thread_without_file_descriptors() {
    ConsoleCapture out;
    auto registry = job_registry_new();
    auto stats = miner_stats_new();
    auto queue = share_queue_new(8, stats);
    auto stop = stop_flag_new();
    PoolSettings s;
    s.address = "127.0.0.1:9";
    s.cert_pin = std::string(64, 'a');
    PoolThreadArgs args{s, registry, stats, queue, stop, dev_fee_off(mono_now()), 1s, 1};

    const int lowest_free = ::open("/dev/null", O_RDONLY);
    if (lowest_free < 0)
        std::exit(3);
    ::close(lowest_free);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::exit(4);

    std::thread pool([&] { pool_runtime_thread(std::move(args)); });
    if (!eventually([&] { return flag_up(*stop); }, 10s))
        std::exit(5);
    queue->close_queue();  // as the shutdown does; the relay then ends and the pool thread returns
    pool.join();
    std::fputs(out.text().c_str(), stderr);
    std::exit(0);
}

TEST(PoolThreadDeathTest, RuntimeThatCannotBeBuiltStopsTheRun) {
#ifdef VT_UBSAN_VPTR
    // That checker probes memory through a pipe before it trusts a vtable, so in a process without a
    // free descriptor it reports every virtual call it has not seen before.
    GTEST_SKIP() << "the undefined-behaviour checker's vptr check needs free file descriptors of its own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(pool_thread_without_file_descriptors(), ::testing::ExitedWithCode(0),
                "\\[pool\\] y7: async runtime: .*Too many open files");
}
#endif

}  // namespace
}  // namespace vt
