#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/console.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "platform/hex.hpp"
#include "pool/bridge_getwork.hpp"
#include "pool/bridge_submit.hpp"
#include "testing/fakebridge/fake_bridge.hpp"
#include "tests/pool_bridge/test_support.hpp"

namespace vt {
namespace {

using bridge_testing::ConsoleCapture;
using bridge_testing::FakeClock;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeBridge;

constexpr const char* kSubmit = "morvane_submitWork";

// A share on job `key` found by GPU 3: nonce bytes 00 01 … 3f, digest 80 ab 00 … (difficulty 1.990).
ShareCandidate share_on(const MiningJob& job, MonoTime found_at) {
    // The values are fixed so that the nonce, hash and difficulty in the expected lines can be
    // written out in full.
    ShareCandidate c;
    c.found_at = found_at;
    c.job = std::make_shared<const MiningJob>(job);
    for (size_t i = 0; i < c.nonce.size(); ++i)
        c.nonce[i] = static_cast<uint8_t>(i);
    // The digest starts 80ab, which is 32939 out of 65536. The difficulty is the inverse, 65536 /
    // 32939 ≈ 1.9896, printed as 1.990e0.
    c.digest[0] = 0x80;
    c.digest[1] = 0xab;
    c.gpu = 3;
    return c;
}

std::shared_ptr<FakeBridge> start_bridge(const json& answers) {
    // Answers are used in order and the last one repeats, so a single entry can serve several
    // shares.
    auto started = FakeBridge::start({{kSubmit, answers}});
    if (!started) {
        ADD_FAILURE() << started.error().full();
        return nullptr;
    }
    return std::move(*started);
}

// Members are initialised from top to bottom, and args is filled last from the objects above it.
// Tests look at those objects after a submit to see what changed.
struct SubmitRig {
    FakeClock clock;
    ConsoleCapture console;
    std::shared_ptr<JobRegistry> registry = job_registry_new();
    std::shared_ptr<MinerStats> stats = miner_stats_new();
    std::shared_ptr<StopFlag> stop = stop_flag_new();
    std::shared_ptr<FakeBridge> bridge;
    SubmitArgs args;

    // `url`: where the clients go instead of the fake bridge (a bridge that is down).
    explicit SubmitRig(const json& answers, bool dev_client = false, std::string url = "")
        : SubmitRig(start_bridge(answers), dev_client, std::move(url)) {}
    // With a bridge shared by the cases of a table.
    SubmitRig(std::shared_ptr<FakeBridge> shared, bool dev_client, std::string url)
        : bridge(std::move(shared)) {
        // start_bridge has already recorded the failure; without a bridge there is no URL to build
        // clients from.
        if (!bridge)
            return;
        if (url.empty())
            url = bridge->url();
        args.clients.user = bridge_client_new(url, "mzUser", "rig1", seconds(10), LANE_USER);
        // Without this client, args.clients.dev stays unset, and dev-lane shares have to go
        // through the user's client.
        if (dev_client)
            args.clients.dev = bridge_client_new(url, "mzDev", "dev", seconds(10), LANE_DEV);
        args.registry = registry;
        args.stats = stats;
        // Part of the arguments only. submit hands its share straight to submit_share, without
        // going through this queue.
        args.queue = share_queue_new(64, stats);
        args.stop = stop;
        args.clock = clock.bridge_clock();
    }

    void submit(const MiningJob& job, milliseconds age = milliseconds(1234), bool block = false) {
        // The found time is worked out from this same reading, so the age is exactly the requested
        // one. Reading the clock twice would make the printed "1234 ms" vary.
        MonoTime taken = mono_now();
        ShareCandidate c = share_on(job, taken - age);
        c.block_candidate = block;
        submit_share(args, c, taken);
    }
};

// The same 64 bytes as the nonce in share_on, as 128 lowercase hex digits; the two must change
// together.
const std::string kNonceHex = [] {
    std::string s;
    for (int i = 0; i < 64; ++i)
        s += fmt::format("{:02x}", i);
    return s;
}();
// The first 12 digest bytes, which is as much of the hash as the console lines show.
const std::string kHash24 = "80ab00000000000000000000";

TEST(SubmitShare, SendsTheShareWithTheLanesClient) {
    SubmitRig rig(json::array({testing::rpc_result({{"status", "share"}})}), /*dev_client=*/true);
    rig.submit(bridge_testing::bridge_job("j#1"));
    rig.submit(bridge_testing::bridge_job("d#1", LANE_DEV));
    auto requests = rig.bridge->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The body is compared as raw text, so field order counts too. nlohmann's default object sorts
    // its keys, which puts address before job_id, nonce and worker.
    EXPECT_EQ(requests[0].body,
              R"({"id":1,"jsonrpc":"2.0","method":"morvane_submitWork","params":{"address":"mzUser",)"
              R"("job_id":"j#1","nonce":")" +
                  kNonceHex + R"(","worker":"rig1"}})");
    auto dev = json::parse(requests[1].body);
    EXPECT_EQ(dev["id"], 1);  // the dev-fee client counts its own ids
    EXPECT_EQ(dev["params"]["address"], "mzDev");
    EXPECT_EQ(dev["params"]["worker"], "dev");
    EXPECT_EQ(read(rig.stats->user.accepted), 1u);
    EXPECT_EQ(read(rig.stats->dev.accepted), 1u);
}

// The share is sent under the user's address but still counted and tagged as dev fee: the counters
// follow the job's lane, not the client that sent it.
TEST(SubmitShare, DevShareWithoutDevClientGoesThroughTheUserClient) {
    SubmitRig rig(json::array({testing::rpc_result({{"status", "share"}, {"share_difficulty", 2048}})}));
    rig.submit(bridge_testing::bridge_job("d#1", LANE_DEV));
    auto calls = rig.bridge->calls(kSubmit);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["params"]["address"], "mzUser");
    EXPECT_EQ(read(rig.stats->dev.accepted), 1u);
    EXPECT_EQ(read(rig.stats->user.accepted), 0u);
    EXPECT_EQ(rig.console.text(),
              "[GPU3] [dev fee] share ACCEPTED job d#1 diff≈1.990e0 (1234 ms) → next diff 2048\n");
}

TEST(SubmitShare, CountsAndPrintsTheAnswer) {
    struct Case {
        std::string name;
        json answer;
        std::string line;
        // Pointers to the counters that must read 1 after the case; the ones not listed must stay
        // 0.
        std::vector<Counter LaneCounters::*> counted;
    };
    using L = LaneCounters;
    // An answer with a result counts as accepted, whatever its status: late and block add a second
    // counter, and an unknown or missing status only changes the text. An error adds to one
    // counter only, chosen by its code, with rejected for codes that have no case of their own. A
    // missing height shows as "?" in the block banner.
    std::vector<Case> cases = {
        {"share",
         testing::rpc_result({{"status", "share"}, {"share_difficulty", 2048}}),
         "[GPU3] share ACCEPTED job j#1 diff≈1.990e0 (1234 ms) → next diff 2048\n",
         {&L::accepted}},
        {"share, next difficulty as text",
         testing::rpc_result({{"status", "share"}, {"share_difficulty", "2048"}}),
         "[GPU3] share ACCEPTED job j#1 diff≈1.990e0 (1234 ms) → next diff 2048\n",
         {&L::accepted}},
        {"share without next difficulty",
         testing::rpc_result({{"status", "share"}}),
         "[GPU3] share ACCEPTED job j#1 diff≈1.990e0 (1234 ms) → next diff \n",
         {&L::accepted}},
        {"late",
         testing::rpc_result({{"status", "late"}}),
         "[GPU3] share accepted but LATE (job superseded) job j#1 diff≈1.990e0\n",
         {&L::accepted, &L::late}},
        {"status compared case-sensitively",
         testing::rpc_result({{"status", "Share"}}),
         "[GPU3] share accepted, status « Share » job j#1 (local block=false)\n",
         {&L::accepted}},
        {"status not a text",
         testing::rpc_result({{"status", 1}}),
         "[GPU3] share accepted, status « ? » job j#1 (local block=false)\n",
         {&L::accepted}},
        {"result not an object",
         testing::rpc_result(true),
         "[GPU3] share accepted, status « ? » job j#1 (local block=false)\n",
         {&L::accepted}},
        {"empty status",
         testing::rpc_result({{"status", ""}}),
         "[GPU3] share accepted, status «  » job j#1 (local block=false)\n",
         {&L::accepted}},
        {"block",
         testing::rpc_result({{"status", "block"}}),
         "\n  ★  BLOCK FOUND  ★  job j#1 hauteur ? diff≈1.990e0 nonce " + kNonceHex + " hash " + kHash24 +
             "…\n\n",
         {&L::accepted, &L::blocks}},
        {"stale",
         testing::rpc_error(kRpcStale, "too late"),
         "[GPU3] share STALE job j#1 : too late\n",
         {&L::stale}},
        {"duplicate",
         testing::rpc_error(kRpcDuplicate, "dup"),
         "[GPU3] share DUPLICATE job j#1 (nonce 0001020304050607…)\n",
         {&L::duplicates}},
        {"other refusal",
         testing::rpc_error(-1, "bad share", json({{"why", "low"}})),
         "[GPU3] share REJECTED job j#1 (-1: bad share {\"why\":\"low\"}) hash " + kHash24 +
             "… diff≈1.990e0\n",
         {&L::rejected}},
        {"other refusal without data",
         testing::rpc_error(-32602, "bad params"),
         "[GPU3] share REJECTED job j#1 (-32602: bad params null) hash " + kHash24 + "… diff≈1.990e0\n",
         {&L::rejected}},
    };
    // The answers are built from the same table, so answer n belongs to case n. This holds only
    // while each case sends exactly one request; a retry would use up the next case's answer.
    json answers = json::array();
    for (const auto& c : cases)
        answers.push_back(c.answer);
    auto bridge = start_bridge(answers);  // one answer per case, in order
    for (const auto& c : cases) {
        // A new rig starts the counters and the console from zero, while the bridge keeps its
        // place in the answer list.
        SubmitRig rig(bridge, false, "");
        // The shared bridge logs all cases together, so only the growth in requests says anything
        // about this one.
        size_t before = bridge->requests().size();
        rig.submit(bridge_testing::bridge_job("j#1"));
        EXPECT_EQ(rig.console.text(), c.line) << c.name;
        // Going through all six counters also catches an answer that is counted twice or in the
        // wrong place.
        for (auto field : {&L::accepted, &L::blocks, &L::late, &L::rejected, &L::stale, &L::duplicates}) {
            bool want = std::find(c.counted.begin(), c.counted.end(), field) != c.counted.end();
            EXPECT_EQ(read(rig.stats->user.*field), want ? 1u : 0u) << c.name;
            EXPECT_EQ(read(rig.stats->dev.*field), 0u) << c.name;
        }
        EXPECT_EQ(read(rig.stats->net_errors), 0u) << c.name;
        EXPECT_EQ(bridge->requests().size(), before + 1) << c.name;  // refusals are never retried
    }
}

TEST(SubmitShare, BlockBannerShowsTheHeightAndTheLocalMark) {
    SubmitRig rig(
        json::array({testing::rpc_result({{"status", "block"}}), testing::rpc_result({{"status", "?!"}})}));
    MiningJob job = bridge_testing::bridge_job("j#1");
    job.height = 42;
    // Both shares carry the local block mark, but the banner depends on the bridge's status. The
    // second share gets an unknown status, so the mark only shows up as text in its line.
    rig.submit(job, milliseconds(5), /*block=*/true);
    rig.submit(job, milliseconds(5), /*block=*/true);
    std::string out = rig.console.text();
    EXPECT_NE(out.find("BLOCK FOUND  ★  job j#1 hauteur 42 diff≈1.990e0 nonce "), std::string::npos) << out;
    EXPECT_NE(out.find("status « ?! » job j#1 (local block=true)"), std::string::npos) << out;
}

TEST(SubmitShare, AgeCountsFromTheFoundTime) {
    SubmitRig rig(json::array({testing::rpc_result({{"status", "share"}})}));
    // A negative age puts the found time 50 ms after the moment the share was taken.
    rig.submit(bridge_testing::bridge_job("j"), milliseconds(-50));  // the clock went back: 0
    EXPECT_NE(rig.console.text().find("(0 ms)"), std::string::npos) << rig.console.text();
}

TEST(SubmitShare, StaleFinishesOnlyTheExactJob) {
    // With j#1 current, a stale answer for j#1 withdraws it and makes its key invalid. With j#2
    // current, the answer concerns an earlier id, so j#2 goes on being mined and j#1 still counts
    // as valid.
    for (auto [current, withdrawn] : {std::pair{"j#1", true}, std::pair{"j#2", false}}) {
        SubmitRig rig(json::array({testing::rpc_error(kRpcStale, "stale")}));
        rig.registry->publish_job(bridge_testing::bridge_job(current));
        rig.submit(bridge_testing::bridge_job("j#1"));
        auto snap = rig.registry->current_job();
        EXPECT_EQ(!snap.job, withdrawn) << current;
        // The cut key is finished either way, so late shares of that job are dropped — unless it is current.
        EXPECT_EQ(rig.registry->job_key_valid("j#1"), !withdrawn) << current;
    }
    // Duplicates and other refusals leave the registry alone.
    SubmitRig rig(json::array({testing::rpc_error(kRpcDuplicate, "dup"), testing::rpc_error(-5, "no")}));
    rig.registry->publish_job(bridge_testing::bridge_job("j#1"));
    rig.submit(bridge_testing::bridge_job("j#1"));
    rig.submit(bridge_testing::bridge_job("j#1"));
    EXPECT_TRUE(rig.registry->current_job().job);
}

TEST(SubmitShare, BridgeDownLosesTheShareAfterThreeAttempts) {
    const testing::UnusedLocalPort nowhere;
    SubmitRig rig(json::array(), false, nowhere.url());
    rig.submit(bridge_testing::bridge_job("j#1"));
    auto lines = rig.console.lines();
    ASSERT_EQ(lines.size(), 3u) << rig.console.text();
    EXPECT_TRUE(lines[0].starts_with("[GPU3] soumission: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" — retry 1/3")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" — retry 2/3")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("[GPU3] share LOST (network) job j#1 : ")) << lines[2];
    // The failure text is the HTTP client's, without the variant's "network: ".
    EXPECT_EQ(lines[2].find("network: "), std::string::npos) << lines[2];
    EXPECT_EQ(read(rig.stats->net_errors), 3u);
    EXPECT_EQ(read(rig.stats->user.rejected), 1u);
    EXPECT_EQ(rig.clock.waits(), (std::vector<milliseconds>{milliseconds(300), milliseconds(300)}));
}

TEST(SubmitShare, RetriesANetworkFailure) {
    // An HTTP error and a well-formed reply that has neither result nor error are both retried,
    // because neither says what became of the share.
    SubmitRig rig(json::array({testing::raw_answer(500, "oops"), testing::raw_answer(200, "{}"),
                               testing::rpc_result({{"status", "share"}})}));
    rig.submit(bridge_testing::bridge_job("j#1"));
    auto lines = rig.console.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[GPU3] soumission: HTTP 500: oops — retry 1/3");
    EXPECT_EQ(lines[1], "[GPU3] soumission: réponse sans result — retry 2/3");
    EXPECT_TRUE(lines[2].starts_with("[GPU3] share ACCEPTED job j#1")) << lines[2];
    EXPECT_EQ(read(rig.stats->net_errors), 2u);
    EXPECT_EQ(read(rig.stats->user.accepted), 1u);
    auto calls = rig.bridge->calls(kSubmit);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2]["id"], 3);  // every attempt takes a new id
}

TEST(SubmitShare, StopGivesUpAFailingShareAtOnce) {
    SubmitRig rig(json::array({testing::raw_answer(503, "down")}));
    // Raised before the submit, yet one attempt is still made. The flag only cuts off the retries,
    // so shutdown is not held up by a bridge that is down.
    raise_flag(*rig.stop);
    rig.submit(bridge_testing::bridge_job("j#1"));
    EXPECT_EQ(rig.console.text(), "[GPU3] share LOST (network) job j#1 : HTTP 503: down\n");
    EXPECT_EQ(read(rig.stats->net_errors), 1u);
    // A share given up because of the stop still counts as rejected, just like one lost after
    // three attempts.
    EXPECT_EQ(read(rig.stats->user.rejected), 1u);
    EXPECT_TRUE(rig.clock.waits().empty());
}

TEST(SubmitShare, PaintsWholeLinesWithTheLaneTag) {
    SubmitRig rig(
        json::array({testing::rpc_error(kRpcStale, "stale"), testing::rpc_result({{"status", "share"}})}));
    // Declared after the rig so that this capture, and not the rig's colourless one, receives the
    // output.
    ConsoleCapture colour(/*colour=*/true);
    rig.submit(bridge_testing::bridge_job("j#1", LANE_DEV));
    rig.submit(bridge_testing::bridge_job("j#1", LANE_DEV));
    std::string out = colour.text();
    // The space before the bracket lies inside the orange part, so the tag can follow "[GPU3]"
    // directly.
    const std::string tag = std::string(color::orange) + " [dev fee]" + std::string(color::reset);
    EXPECT_NE(out.find(std::string(color::red) + "[GPU3]" + tag + " share STALE job j#1 : stale"),
              std::string::npos)
        << out;
    // Only "share ACCEPTED" is painted on an accepted line.
    EXPECT_NE(out.find(tag + " " + std::string(color::green) + "share ACCEPTED" + std::string(color::reset) +
                       " job j#1"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace vt
