// The program mining against the scripted y7 pool on 127.0.0.1: the real vesk-talon-y7 on the driver
// stand-in (two 8.6 cards, so no y7s validation children), colours off, its streams captured.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "app/startup_pool.hpp"
#include "testing/y7pool/y7_pool.hpp"
#include "tests/integration/program_run.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using y7test::FakeY7Pool;
using y7test::impossible_target;
using y7test::make_wire_job;
using y7test::PoolLog;

const EnvChanges kTwoSm86 = {{"VESKMINER_INTERNAL", "1"}, {"SOFTGPU_DEVICES", "86:2,86:2"}};

// A target about one digest in `one_in` meets (a power of two from 256 on).
Target share_target_one_in(unsigned one_in) {
    Target t{};
    t.fill(0xff);
    t[0] = 0;
    t[1] = static_cast<uint8_t>(65536 / one_in - 1);
    return t;
}

std::vector<std::string> pool_args(const FakeY7Pool& pool, std::vector<std::string> more) {
    std::vector<std::string> args = {
        "--pool",    pool.address(), "--pool-cert-sha256", pool.pin_hex(), "--token", "lane-token",
        "--account", "w1.rig",       "--no-dev-fee",       "--color",      "never",   "--no-autotune"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

size_t count_of(const std::string& text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The last complete "[stats]" line of `out`, or the empty text.
std::string last_stats_line(const std::string& out) {
    const size_t at = out.rfind("[stats] ");
    if (at == std::string::npos)
        return {};
    const size_t end = out.find('\n', at);
    return end == std::string::npos ? std::string() : out.substr(at, end - at);
}

class Y7Program : public ProgramRun {};

TEST_F(Y7Program, MinedSharesAreAcceptedAndTheFiguresAgreeWithThePool) {
    if (!pool_thread_in_build())
        GTEST_SKIP() << "this build has no pool thread, so it does not mine";
    FakeY7Pool pool;
    pool.set_hello_jobs({make_wire_job(5, share_target_one_in(16384))});
    std::string stats_at_interrupt;
    Outcome o =
        run(pool_args(pool, {"--stats-every", "1"}), kTwoSm86, [&](ProgramProcess pid, const fs::path& out) {
            // A few accepted shares, then a job nobody can meet, so that the pool's count stops moving.
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (pool.log().shares_meeting_target() < 3 && !ended(pid) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            if (!ended(pid))
                pool.send_job(make_wire_job(6, impossible_target(), 2));
            // Once job 6 is mined, what was found on job 5 drains within its grace time; a "[stats]" line
            // printed after that must show the pool's count.
            size_t lines_before = 0;
            interrupt_when([&] {
                const std::string text = slurp(out);
                if (lines_before == 0) {
                    if (last_stats_line(text).find("| job 6 (y7) ") == std::string::npos)
                        return false;
                    std::this_thread::sleep_for(3s);
                    lines_before = count_of(slurp(out), "[stats] ");
                    return false;
                }
                if (count_of(text, "[stats] ") <= lines_before)
                    return false;
                const std::string line = last_stats_line(text);
                const size_t accepted = pool.log().shares_meeting_target();
                if (line.find(" | queue 0 | ") == std::string::npos ||
                    line.find(fmt::format("| accepted {} rejected 0 stale 0 ", accepted)) ==
                        std::string::npos)
                    return false;
                stats_at_interrupt = line;
                return true;
            })(pid, out);
        });
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    ASSERT_FALSE(stats_at_interrupt.empty()) << o.out << o.err;

    const PoolLog log = pool.log();
    ASSERT_EQ(log.hellos.size(), 1u);
    EXPECT_EQ(log.hellos[0].token, "lane-token");
    EXPECT_EQ(log.hellos[0].account, "w1.rig");
    EXPECT_TRUE(log.bad_input.empty());
    // Every share the miner sent meets its job's target, and each was answered and counted once.
    const size_t accepted = log.shares_meeting_target();
    EXPECT_EQ(accepted, log.shares.size());
    EXPECT_EQ(count_of(o.out, "share ACCEPTED job 5 "), accepted) << o.out;
    const size_t at = o.out.find("\nsummary: ");
    ASSERT_NE(at, std::string::npos) << o.out;
    const std::string summary = o.out.substr(at + 1, o.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(summary.find(fmt::format(" | accepted {} rejected 0 stale 0 duplicates 0 (dedup 0) abandoned ",
                                       accepted)),
              std::string::npos)
        << summary;
    EXPECT_TRUE(summary.ends_with(" (queue full 0) | blocks 0 | GPU≠host 0")) << summary;
    EXPECT_TRUE(contains(o.out, "shutdown requested — finishing current batches…\n")) << o.out;
    // The session closed in order: its connection ended with code 0 and "bye".
    ASSERT_TRUE(pool.wait_for([](const PoolLog& l) { return !l.ends.empty(); }, 10s));
    EXPECT_EQ(pool.log().ends[0].kind, testpool::ConnEnd::Kind::peer_closed);
    EXPECT_EQ(pool.log().ends[0].reason, "bye");
    EXPECT_FALSE(contains(o.err, "error")) << o.err;
}

}  // namespace
}  // namespace vt
