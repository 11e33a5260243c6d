// The program mining against the scripted y7 pool on 127.0.0.1: the real vesk-talon-y7 on the driver
// stand-in (two 8.6 cards, so no y7s validation children), colours off, its streams captured.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup_pool.hpp"
#include "testing/fakesite/fake_site.hpp"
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

// A pool website that names the pool on `host` and registers every address as `worker_id`.
std::unique_ptr<testing::FakeSite> hostile_site(const std::string& host, uint16_t port,
                                                const std::string& pin, const std::string& network,
                                                const std::string& worker_id) {
    using nlohmann::json;
    testing::SiteRoute config;
    config.path = "/api/config";
    config.body = json{{"lanes", json::array({{{"algo", "mpow"},
                                               {"host", host},
                                               {"port", port},
                                               {"cert_sha256", pin},
                                               {"token", "site-token"}}})},
                       {"pool", {{"network", network}}}}
                      .dump();
    testing::SiteRoute registration;
    registration.method = "POST";
    registration.path = "/api/register";
    registration.body = json{{"worker_id", worker_id}}.dump();
    auto site = testing::FakeSite::start({config, registration});
    EXPECT_TRUE(site) << site.error().full();
    return site ? std::move(*site) : nullptr;
}

std::vector<std::string> site_args(const testing::FakeSite& site) {
    return {"--pool-site",  site.url(), "--address", "y7xPayout",     "--worker",         "rig",
            "--no-dev-fee", "--color",  "never",     "--no-autotune", "--reconnect-secs", "1"};
}

const EnvChanges kTwoSm86Local = {{"VESKMINER_INTERNAL", "1"},
                                  {"SOFTGPU_DEVICES", "86:2,86:2"},
                                  {"no_proxy", "127.0.0.1"},
                                  {"NO_PROXY", "127.0.0.1"}};

void expect_no_raw_controls(const Outcome& o) {
    for (const std::string* text : {&o.out, &o.err}) {
        for (std::string_view raw : {"\x1b", "\x07", "\r"})
            EXPECT_EQ(text->find(raw), std::string::npos) << *text;
    }
}

// The website's network and worker id are shown escaped and bounded in the banner and the connected line,
// while the Hello carries the account built from the worker id as the website sent it.
TEST_F(Y7Program, HostileWebsiteTextsArePrintedEscapedAndBoundedAndSentUnchanged) {
    if (!pool_thread_in_build())
        GTEST_SKIP() << "this build has no pool thread, so it does not connect";
    FakeY7Pool pool;
    pool.set_hello_jobs({make_wire_job(5, impossible_target())});
    const std::string worker_id = "\x1b[31m" + std::string(1000, 'w');
    const std::string port_text = pool.address().substr(pool.address().rfind(':') + 1);
    auto site = hostile_site("127.0.0.1", static_cast<uint16_t>(std::stoi(port_text)), pool.pin_hex(),
                             "y7-\x1b]0;owned\x07net", worker_id);
    ASSERT_TRUE(site);
    const std::string shown_account = "\\u{1b}[31m" + std::string(195, 'w') + "… (1009 bytes)";

    Outcome o = run(site_args(*site), kTwoSm86Local, interrupt_after("[pool] job 5 (y7)"));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(contains(
        o.out, fmt::format("  Pool        {} · y7-pool/1 (QUIC) · {} · y7-\\u{{1b}}]0;owned\\u{{7}}net\n",
                           pool.address(), site->url())))
        << o.out;
    EXPECT_TRUE(contains(o.out, "  Worker      " + shown_account + "\n")) << o.out;
    EXPECT_TRUE(contains(o.out, " (y7-pool/1) as " + shown_account + "\n")) << o.out;
    expect_no_raw_controls(o);

    const PoolLog log = pool.log();
    ASSERT_EQ(log.hellos.size(), 1u);
    EXPECT_EQ(log.hellos[0].account, worker_id + ".rig");
    EXPECT_EQ(log.hellos[0].token, "site-token");
}

// A 3 MB host from the website is shown bounded in the banner and on every retry line.
TEST_F(Y7Program, HugeHostFromTheWebsiteIsShownBoundedOnEveryRetry) {
    if (!pool_thread_in_build())
        GTEST_SKIP() << "this build has no pool thread, so it does not connect";
    const std::string host = "\x1b[2J" + std::string(3 << 20, 'h');
    auto site = hostile_site(host, 4433, std::string(64, 'a'), "", "w1");
    ASSERT_TRUE(site);
    const std::string shown =
        "\\u{1b}[2J" + std::string(196, 'h') + fmt::format("… ({} bytes)", host.size() + 5);
    const std::string retry = "[pool] y7 connection ended: pool address " + shown + ": ";

    Outcome o = run(site_args(*site), kTwoSm86Local, [&](ProgramProcess pid, const fs::path& out) {
        interrupt_when([&] { return count_of(slurp(out), retry) >= 2; })(pid, out);
    });
    EXPECT_EQ(o.status, 0) << o.out.substr(0, 4000) << o.err.substr(0, 4000);
    EXPECT_TRUE(contains(o.out, "  Pool        " + shown + " · y7-pool/1 (QUIC) · "))
        << o.out.substr(0, 4000);
    EXPECT_GE(count_of(o.out, retry), 2u) << o.out.substr(0, 4000);
    // No line carries more than the bounded host and the program's own words.
    size_t start = 0;
    for (size_t end; (end = o.out.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LT(end - start, 1000u) << o.out.substr(start, 300);
    expect_no_raw_controls(o);
}

}  // namespace
}  // namespace vt
