#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/console.hpp"
#include "common/run_state.hpp"
#include "core/hashrate_meter.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"
#include "pool/bridge_getwork.hpp"
#include "pool/devfee.hpp"
#include "testing/fakebridge/fake_bridge.hpp"
#include "tests/pool_bridge/test_support.hpp"

namespace vt {
namespace {

using bridge_testing::ConsoleCapture;
using bridge_testing::FakeClock;
using bridge_testing::make_template;
using bridge_testing::signed_template;
using bridge_testing::target_text;
using bridge_testing::TestKey;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeBridge;

// Scripted answers and logged calls are both looked up by this method name, so start_bridge and
// Rig::params have to use the same text.
constexpr const char* kGetTemplate = "morvane_getBlockTemplate";
const std::string kUserAddress = "mzUserAddress";
const std::string kDevAddress = "mzDevAddress";

// Null data selects the call without data, which lets a test tell an answer that gives no retry
// time from one whose data carries retry_in_ms.
json no_job(json data = nullptr) {
    return data.is_null() ? testing::rpc_error(kRpcNoJob, "no job")
                          : testing::rpc_error(kRpcNoJob, "no job", data);
}

// ---- template checks ----

TEST(CheckTemplate, FieldByField) {
    // The changes are laid over an otherwise valid template, so the expected error comes from the
    // listed fields alone. A field of the wrong JSON type gives the same "absent" text as a null
    // one.
    struct Case {
        std::string name;
        json changes;
        std::string error;  // empty: accepted
    };
    // Byte i of this 32-byte header has the value i, so a shifted or reversed copy shows up at
    // once when a single byte is checked.
    const std::string hash64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    // The prefix is not trimmed, but the header is. A leading space keeps "0x" from being
    // stripped: " 0x01020304" has 11 characters and fails on odd length, while " 0x0102030" has
    // 10, passes that check and then fails on the space at position 0. Targets compare as big
    // numbers: the default share target starts 0000ffff, so a block target starting 0001 is larger
    // and refused, while an equal one passes. The case with both a short prefix and no job id
    // fixes the order in which errors are reported.
    std::vector<Case> cases = {
        {"valid", json::object(), ""},
        {"missing prefix", {{"nonce_prefix", nullptr}}, "champ nonce_prefix absent"},
        {"prefix not a text", {{"nonce_prefix", 16909060}}, "champ nonce_prefix absent"},
        {"repeated 0x", {{"nonce_prefix", "0x0x01020304"}}, ""},
        {"space before the prefix", {{"nonce_prefix", " 0x01020304"}}, "Odd number of digits"},
        {"space before even digits", {{"nonce_prefix", " 0x0102030"}}, "Invalid character ' ' at position 0"},
        {"prefix of 3 bytes", {{"nonce_prefix", "010203"}}, "nonce_prefix: expected 4 bytes"},
        {"prefix of odd length", {{"nonce_prefix", "0102030"}}, "Odd number of digits"},
        {"prefix checked first",
         {{"nonce_prefix", "01"}, {"job_id", nullptr}},
         "nonce_prefix: expected 4 bytes"},
        {"missing share target", {{"share_target", nullptr}}, "champ share_target absent"},
        {"short share target", {{"share_target", "0xabc"}}, "expected 128 hex digits, got 3"},
        {"missing block target", {{"block_target", nullptr}}, "champ block_target absent"},
        {"equal targets", {{"block_target", target_text("0000ffff")}}, ""},
        {"share below block", {{"block_target", target_text("0001")}}, "share_target < block_target"},
        {"missing job id", {{"job_id", nullptr}}, "champ job_id absent"},
        {"job id not a text", {{"job_id", 5}}, "champ job_id absent"},
        {"missing header", {{"mining_hash", nullptr}}, "champ mining_hash absent"},
        {"header with 0x, 66 characters", {{"mining_hash", "0x" + hash64}}, ""},
        {"header trimmed", {{"mining_hash", " \t0x" + hash64 + "\n"}}, ""},
        {"header of 63 digits", {{"mining_hash", hash64.substr(1)}}, "expected 64 hex digits, got 63"},
        {"header with a bad digit",
         {{"mining_hash", "0g" + hash64.substr(2)}},
         "Invalid character 'g' at position 1"},
    };
    for (const auto& c : cases) {
        auto got = check_template(make_template(c.changes));
        // An empty error text means the template must pass. gtest evaluates the streamed operands
        // only when the check fails, so got.error() is not read on an accepted template.
        if (c.error.empty())
            EXPECT_TRUE(got) << c.name << ": " << got.error();
        else
            EXPECT_EQ(got ? "accepted" : got.error(), c.error) << c.name;
    }
    // A result that is not an object is handled like an object without fields: the first field
    // checked, nonce_prefix, is reported as absent and nothing throws.
    EXPECT_EQ(check_template(nullptr).error(), "champ nonce_prefix absent");
    EXPECT_EQ(check_template(json::array()).error(), "champ nonce_prefix absent");
}

// A bad optional field must not cost the miner a job: the template is still accepted, and the
// field just comes out empty or as text.
TEST(CheckTemplate, ReadsTheOptionalFields) {
    struct Case {
        json changes;
        std::optional<uint64_t> height;
        std::string share_difficulty;
    };
    // Height is kept only as a non-negative JSON integer, so -1, 1.5 and the text "7" all give no
    // height. Difficulty is for display: a text is kept as it is, a number or an object becomes
    // its JSON text, and null becomes an empty string.
    std::vector<Case> cases = {
        {{{"height", 7}, {"share_difficulty", "12.5"}}, 7, "12.5"},
        {{{"height", -1}, {"share_difficulty", 12.5}}, std::nullopt, "12.5"},
        {{{"height", 1.5}, {"share_difficulty", json({{"a", 1}})}}, std::nullopt, R"({"a":1})"},
        {{{"height", "7"}, {"share_difficulty", nullptr}}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto t = check_template(make_template(c.changes));
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->height, c.height) << c.changes.dump();
        EXPECT_EQ(t->share_difficulty, c.share_difficulty) << c.changes.dump();
    }
    // The prefix accepts mixed-case hex, as 0a0B0c0d shows. The spaces in the job id must survive,
    // because the id is part of the signed message.
    auto t = check_template(make_template({{"nonce_prefix", "0x0a0B0c0d"}, {"job_id", " j#1 "}}));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->nonce_prefix, (std::array<uint8_t, 4>{0x0a, 0x0b, 0x0c, 0x0d}));
    EXPECT_EQ(t->job_id, " j#1 ");  // used unchanged
    EXPECT_EQ(t->net_difficulty, "1000000000");
    // The default header ends in 1f, so this confirms that text order is kept and the last digits
    // land in byte 31.
    EXPECT_EQ(t->mining_hash[31], 0x1f);
}

// ---- signatures ----

TEST(JobSignature, MessageLayout) {
    // 65539 is 65536 + 3, the smallest kind of id that shows the two-byte length field wrapping to
    // 3 while the id itself is still written in full.
    auto t = check_template(make_template({{"job_id", std::string(65539, 'j')}}));
    ASSERT_TRUE(t);
    auto m = signed_job_message(*t, "mzA");
    // The fixed part is 16 tag + 32 header + 64 share target + 64 block target + 4 prefix + 2 id
    // length + 2 address length = 184 bytes. The id and the 3-byte address come on top. The signer
    // must build exactly these bytes, so a change in layout makes signatures fail.
    ASSERT_EQ(m.size(), 184u + 65539 + 3);
    // The explicit length 16 keeps the closing zero byte, which belongs to the tag. Built from the
    // literal alone, the string would stop after 15 characters.
    EXPECT_EQ(std::string(m.begin(), m.begin() + 16), std::string("vesk-mvn-job-v1\0", 16));
    EXPECT_EQ(m[16], 0x00);       // header byte 0
    EXPECT_EQ(m[47], 0x1f);       // header byte 31
    EXPECT_EQ(m[48 + 2], 0xff);   // share target 0000ffff…
    EXPECT_EQ(m[112 + 4], 0xff);  // block target 00000000ff…
    // Four prefix bytes, then the id length with the high byte first: 65539 modulo 65536 is 3,
    // hence 0, 3.
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 176, m.begin() + 182),
              (std::vector<uint8_t>{1, 2, 3, 4, 0, 3}));
    size_t addr = 182 + 65539;  // the job id length is taken modulo 65536
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + addr, m.end()), (std::vector<uint8_t>{0, 3, 'm', 'z', 'A'}));
}

// A published vector checks the verifier independently of the project's own test key and signing
// helper, which could otherwise share the same mistake.
TEST(JobSignature, VerifiesTheRfc8032Vector) {
    // RFC 8032, 7.1, test 2 (one-byte message 0x72).
    const std::string pub = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    const std::string sig =
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
    const uint8_t msg[] = {0x72};
    EXPECT_TRUE(verify_job_signature(pub, msg, sig));
    // 0x73 differs from 0x72 in one bit, which is enough to make the signature fail.
    const uint8_t other[] = {0x73};
    EXPECT_FALSE(verify_job_signature(pub, other, sig));
    // Dropping two hex digits leaves a key of 31 bytes. Wrong lengths give false like a bad
    // signature, so callers need no separate check. The signature takes no 0x, unlike the header
    // and prefix fields.
    EXPECT_FALSE(verify_job_signature(pub.substr(2), msg, sig));
    EXPECT_FALSE(verify_job_signature(pub, msg, sig.substr(2)));
    EXPECT_FALSE(verify_job_signature(pub, msg, "0x" + sig));
}

TEST(JobSignature, Refusals) {
    const std::string& key = TestKey::get().public_hex;
    json good = signed_template({}, kUserAddress);
    struct Case {
        std::string name;
        json tpl;
        bool unsigned_allowed;
        std::string refusal;  // empty: accepted
    };
    auto with = [&](json t, const json& changes) {
        for (auto& [k, v] : changes.items())
            t[k] = v;
        return t;
    };
    std::string sig = good["sig"];
    std::vector<Case> cases = {
        {"signed", good, true, ""},
        {"signed, signatures required", good, false, ""},
        {"named scheme", with(good, {{"sig_alg", std::string(kJobSigAlg)}}), false, ""},
        {"scheme not a text is ignored", with(good, {{"sig_alg", 1}}), false, ""},
        {"unknown scheme", with(good, {{"sig_alg", "ed25519"}}), true, "unknown signature scheme 'ed25519'"},
        {"scheme named with controls, at length",
         with(good, {{"sig_alg", "\x1b[2J" + std::string(300, 'x')}}), true,
         "unknown signature scheme '\\u{1b}[2J" + std::string(kPeerTextShownChars - 4, 'x') +
             "… (304 bytes)'"},
        {"another address", signed_template({}, "mzSomeoneElse"), true,
         "signature does not verify with the VeskPool key"},
        {"another job", with(good, {{"job_id", "job-2"}}), true,
         "signature does not verify with the VeskPool key"},
        {"0x prefix", with(good, {{"sig", "0x" + sig}}), true,
         "signature does not verify with the VeskPool key"},
        {"short", with(good, {{"sig", sig.substr(2)}}), true,
         "signature does not verify with the VeskPool key"},
        {"unsigned", make_template(), true, ""},
        {"sig not a text", with(make_template(), {{"sig", 5}}), true, ""},
        {"unsigned, signatures required", make_template(), false,
         "job not signed (no 'sig' field) and --require-signed-jobs is set"},
    };
    for (const auto& c : cases) {
        auto t = check_template(c.tpl);
        ASSERT_TRUE(t) << c.name;
        auto refusal = signature_refusal(*t, kUserAddress, key, c.unsigned_allowed);
        if (c.refusal.empty()) {
            EXPECT_FALSE(refusal) << c.name << ": " << refusal->display();
        } else {
            ASSERT_TRUE(refusal) << c.name;
            EXPECT_EQ(refusal->kind, JobSourceError::Kind::Unsigned) << c.name;
            EXPECT_EQ(refusal->message, c.refusal) << c.name;
        }
    }
    // The built-in key is not the test key: a test-signed job never verifies with it.
    auto t = check_template(good);
    EXPECT_TRUE(signature_refusal(*t, kUserAddress, veskpool_job_key(), true));
    EXPECT_EQ(veskpool_job_key().size(), 64u);
}

// ---- the loop against the fake bridge ----

std::shared_ptr<FakeBridge> start_bridge(const json& answers) {
    // Answers are given out in list order, and the last one repeats once the list is used up.
    // Tests rely on this when they run more cycles than they list answers, such as eleven cycles
    // on a single 503.
    auto started = FakeBridge::start({{kGetTemplate, answers}});
    if (!started) {
        // ADD_FAILURE marks the test as failed without returning. gtest's fatal macros cannot be
        // used here, because they need a function that returns void.
        ADD_FAILURE() << started.error().full();
        return nullptr;
    }
    return std::move(*started);
}

// The defaults describe a plain rig: no hashrate hint, no dev fee and one user client. The
// schedule and the dev client are separate switches, so a test can have fee windows without a
// second client.
struct RigOptions {
    double hint = 0;
    bool dev_fee = false;     // a 1 % schedule with a 100 s period (99 s user, 1 s dev fee)
    bool dev_client = false;  // a dev-fee client exists
    // The longest long poll the loop may ask for. The request carries less when a dev-fee switch
    // comes sooner.
    uint64_t wait_ms = 20000;
};

// The job loop's surroundings: a fake bridge, a hand-driven clock, captured console output.
struct Rig {
    // Members are initialised in this order: the registry needs the clock, and the queue needs the
    // stats. Moving clock or stats below their users would pass on objects that do not exist yet.
    FakeClock clock;
    ConsoleCapture console;
    std::shared_ptr<JobRegistry> registry = job_registry_new(clock.fn());
    std::shared_ptr<MinerStats> stats = miner_stats_new();
    std::shared_ptr<StopFlag> stop = stop_flag_new();
    // The loop only reads the hash total through the meter. Tests write element 0 by hand to play
    // the part of a mining GPU.
    std::shared_ptr<GpuCounters> counters = zeroed_counters({0});
    std::shared_ptr<ShareQueue> queue = share_queue_new(64, stats);
    std::shared_ptr<FakeBridge> bridge;
    GetworkArgs args;
    std::unique_ptr<GetworkLoop> loop;

    explicit Rig(const json& answers, RigOptions o = {}) : Rig(start_bridge(answers), o) {}
    // With a bridge shared by the cases of a table.
    Rig(std::shared_ptr<FakeBridge> shared, RigOptions o) : bridge(std::move(shared)) {
        // This is a global, so it is reset here in case something left it false. A test that wants
        // signed jobs only must therefore clear it after building its Rig.
        unsigned_jobs_allowed = true;
        if (!bridge)
            return;
        args.clients.user = bridge_client_new(bridge->url(), kUserAddress, "rig1", seconds(5), LANE_USER);
        if (o.dev_client)
            args.clients.dev = bridge_client_new(bridge->url(), kDevAddress, "dev", seconds(5), LANE_DEV);
        args.registry = registry;
        args.stats = stats;
        args.stop = stop;
        args.wait_ms = o.wait_ms;
        args.queue = queue;
        // The measuring window opens at the fake clock's current time, so the first rate covers
        // exactly the time a test advances before its first cycle.
        args.meter =
            std::make_shared<HashrateMeter>(counters, hashrate_hint_given(o.hint), o.hint, clock.now());
        // The schedule also starts at the clock's current time, which puts the first dev-fee
        // window at 99 s to 100 s of rig time.
        args.schedule = o.dev_fee ? *dev_fee_bridge(kDevAddress, 100, clock.now()) : dev_fee_off(clock.now());
        args.clock = clock.bridge_clock();
        args.job_key = TestKey::get().public_hex;
        loop = std::make_unique<GetworkLoop>(args);
    }
    // Puts the global back so that a test which cleared it cannot affect the next one, even if
    // that test ends early on a failed ASSERT.
    ~Rig() { unsigned_jobs_allowed = true; }

    // Cycles run one after another on the calling thread. Their waits only move the fake clock, so
    // the start time of each cycle follows from the waits before it.
    void cycles(int n) {
        for (int i = 0; i < n; ++i)
            loop->cycle();
    }
    // The params of every template request so far.
    std::vector<json> params() const {
        // With a shared bridge the log also holds the requests of earlier rigs, which is why the
        // table tests look only at the last entry.
        std::vector<json> out;
        for (const auto& call : bridge->calls(kGetTemplate))
            out.push_back(call["params"]);
        return out;
    }
    std::string current_key() const {
        auto snap = registry->current_job();
        return snap.job ? snap.job->key : "<none>";
    }
    // The byte goes into both nonce and digest, so two shares pushed with different values do not
    // look like duplicates. The share holds its own copy of the job, and the predicate accepts
    // whatever text it is given, so it turns no share away.
    void push_share(const MiningJob& job, uint8_t digest_first, bool block = false) {
        ShareCandidate c;
        c.found_at = clock.now();
        c.job = std::make_shared<const MiningJob>(job);
        c.nonce[0] = digest_first;
        c.digest[0] = digest_first;
        c.block_candidate = block;
        queue->push_candidate(std::move(c), [](std::string_view) { return true; });
    }
};

TEST(GetworkLoop, PublishesTemplatesByReason) {
    const std::string other_hash(64, 'e');
    // Eight templates, each changing one thing. a#1 to a#2 with the same header keeps the nonce
    // counter. A new share target, or a new prefix, under the same id is a target/prefix update. A
    // new header, or a new part before the '#', counts as a new job. The second and the last are
    // equal to the one before in the compared fields, so they are not published.
    json answers = json::array({
        testing::rpc_result(make_template({{"job_id", "a#1"}})),
        testing::rpc_result(make_template({{"job_id", "a#1"}})),
        testing::rpc_result(make_template({{"job_id", "a#2"}})),
        testing::rpc_result(make_template({{"job_id", "a#2"}, {"share_target", target_text("0000fffe")}})),
        testing::rpc_result(make_template(
            {{"job_id", "a#2"}, {"share_target", target_text("0000fffe")}, {"nonce_prefix", "0a0b0c0d"}})),
        testing::rpc_result(make_template({{"job_id", "a#2"},
                                           {"share_target", target_text("0000fffe")},
                                           {"nonce_prefix", "0a0b0c0d"},
                                           {"mining_hash", other_hash}})),
        testing::rpc_result(make_template({{"job_id", "b#2"},
                                           {"share_target", target_text("0000fffe")},
                                           {"nonce_prefix", "0a0b0c0d"},
                                           {"mining_hash", other_hash}})),
        // Block target, height and difficulty texts are not compared.
        testing::rpc_result(make_template({{"job_id", "b#2"},
                                           {"share_target", target_text("0000fffe")},
                                           {"nonce_prefix", "0a0b0c0d"},
                                           {"mining_hash", other_hash},
                                           {"block_target", target_text("000000")},
                                           {"height", -1},
                                           {"share_difficulty", 3}})),
    });
    Rig rig(answers);
    rig.cycles(8);

    // Six lines for six published jobs. The difficulty shown is the template's text and not worked
    // out from the target, so it stays 65536 when the target changes to 0000fffe.
    EXPECT_EQ(
        rig.console.lines(),
        (std::vector<std::string>{
            "[pool] job a#1 [user] (new) height 42 share diff 65536 / net 1000000000 prefix 01020304 hash "
            "0001020304050607…",
            "[pool] job a#2 [user] (same template, share difficulty updated — counter kept) height 42 share "
            "diff 65536 / net 1000000000 prefix 01020304 hash 0001020304050607…",
            "[pool] job a#2 [user] (target/prefix updated) height 42 share diff 65536 / net 1000000000 "
            "prefix "
            "01020304 hash 0001020304050607…",
            "[pool] job a#2 [user] (target/prefix updated) height 42 share diff 65536 / net 1000000000 "
            "prefix "
            "0a0b0c0d hash 0001020304050607…",
            "[pool] job a#2 [user] (new) height 42 share diff 65536 / net 1000000000 prefix 0a0b0c0d hash "
            "eeeeeeeeeeeeeeee…",
            "[pool] job b#2 [user] (new) height 42 share diff 65536 / net 1000000000 prefix 0a0b0c0d hash "
            "eeeeeeeeeeeeeeee…",
        }));
    // Every valid template is counted, even one that changes nothing, so templates minus
    // jobs_published gives 8 - 6 = 2 repeats.
    EXPECT_EQ(read(rig.stats->templates), 8u);
    EXPECT_EQ(read(rig.stats->jobs_published), 6u);
    EXPECT_EQ(read(rig.stats->net_errors), 0u);
    auto snap = rig.registry->current_job();
    ASSERT_TRUE(snap.job);
    // The registry starts fresh, and its generation rises by one per published job. A repeated
    // template must not raise it.
    EXPECT_EQ(snap.generation, 6u);
    EXPECT_EQ(snap.job->key, "b#2");
    EXPECT_EQ(snap.job->height, 42u);  // the identical template was not published
    EXPECT_EQ(snap.job->source, JOB_SOURCE_BRIDGE);
    EXPECT_EQ(snap.job->lane, LANE_USER);
    EXPECT_EQ(snap.job->nonce_prefix, (std::vector<uint8_t>{10, 11, 12, 13}));

    auto params = rig.params();
    ASSERT_EQ(params.size(), 8u);
    // A request names the job held when it was sent, so request n reflects answer n - 1: nothing
    // for the first, a#1 for the second and b#2 for the last.
    EXPECT_FALSE(params[0].contains("current_job_id"));
    EXPECT_EQ(params[1]["current_job_id"], "a#1");
    EXPECT_EQ(params[3]["current_job_id"], "a#2");
    EXPECT_EQ(params[7]["current_job_id"], "b#2");
    // The whole object is compared, which also proves that no hashrate field is sent when there is
    // neither a hint nor a count.
    EXPECT_EQ(params[0], json({{"address", kUserAddress}, {"wait_ms", 20000}, {"worker", "rig1"}}));
    EXPECT_TRUE(rig.clock.waits().empty());  // templates follow one another at once
}

// A missing net difficulty prints as empty text, which leaves two spaces after "net". The height
// gets a question mark instead.
TEST(GetworkLoop, JobLineShowsAMissingHeightAsQuestionMark) {
    Rig rig(json::array({testing::rpc_result(make_template(
        {{"job_id", "h"}, {"height", 1.5}, {"share_difficulty", 12.5}, {"net_difficulty", nullptr}}))}));
    rig.cycles(1);
    EXPECT_EQ(
        rig.console.text(),
        "[pool] job h [user] (new) height ? share diff 12.5 / net  prefix 01020304 hash 0001020304050607…\n");
}

TEST(GetworkLoop, HashrateSentWithTheRequest) {
    struct Case {
        std::string name;
        double hint;
        uint64_t counted;
        milliseconds after;
        std::optional<double> sent;
    };
    // A measured rate needs enough time and at least 1 H/s: 30000000 hashes in 30 s give 1e6, and
    // 3 in 2 s give 1.5, but 1 in 2 s is 0.5 and is left out. 100 hashes in 400 ms would be 250
    // H/s, yet the span is too short, so the hint of 7 is sent, or nothing without a hint.
    std::vector<Case> cases = {
        {"no hint, nothing counted", 0, 0, seconds(40), std::nullopt},
        {"hint below 1 is no hint", 0.5, 0, seconds(0), std::nullopt},
        {"hint", 5e5, 0, seconds(0), 5e5},
        {"measured over 30 s", 0, 30000000, seconds(30), 1e6},
        {"measured beats the hint", 5e5, 30000000, seconds(30), 1e6},
        {"too short to measure: the hint", 7, 100, milliseconds(400), 7.0},
        {"too short to measure, no hint", 0, 100, milliseconds(400), std::nullopt},
        {"below 1 H/s", 0, 1, seconds(2), std::nullopt},
        {"1.5 H/s", 0, 3, seconds(2), 1.5},
    };
    // One "no job" answer with a zero retry repeats for all cases: it publishes nothing and adds
    // no time to the clock.
    auto bridge = start_bridge(json::array({no_job(json({{"retry_in_ms", 0}}))}));
    for (const auto& c : cases) {
        // A new rig per case gives a new meter, so no count or window carries over from the case
        // before.
        Rig rig(bridge, {.hint = c.hint});
        (*rig.counters)[0] = c.counted;
        rig.clock.advance(c.after);
        rig.cycles(1);
        json sent = rig.params().back();
        if (c.sent) {
            ASSERT_TRUE(sent.contains("hashrate")) << c.name;
            // The rate has to stay a JSON float even when it is whole, so 1e6 must not turn into
            // an integer on the wire.
            EXPECT_TRUE(sent["hashrate"].is_number_float()) << c.name;
            EXPECT_DOUBLE_EQ(sent["hashrate"].get<double>(), *c.sent) << c.name;
        } else {
            EXPECT_FALSE(sent.contains("hashrate")) << c.name << ": " << sent.dump();
        }
    }
}

TEST(GetworkLoop, HashrateWindowRestartsAfter30sOfGrowth) {
    Rig rig(json::array({no_job(json({{"retry_in_ms", 0}}))}));
    // `total` is the running hash count since the start, not the growth in this step. A missing
    // field reads as 0.0, which fails the comparisons below.
    auto step = [&](milliseconds after, uint64_t total) {
        rig.clock.advance(after);
        (*rig.counters)[0] = total;
        rig.cycles(1);
        return rig.params().back().value("hashrate", 0.0);
    };
    // Had the window restarted here, the next step would give 10e6 over 5 s = 2e6 instead of 8e5.
    EXPECT_DOUBLE_EQ(step(seconds(20), 10000000), 5e5);  // window kept: under 30 s
    EXPECT_DOUBLE_EQ(step(seconds(5), 20000000), 8e5);   // 20e6 over 25 s
    EXPECT_DOUBLE_EQ(step(seconds(15), 40000000), 1e6);  // 40e6 over 40 s, and the window restarts
    EXPECT_DOUBLE_EQ(step(seconds(10), 60000000), 2e6);  // 20e6 over the 10 s since
}

TEST(GetworkLoop, LongPollEndsAtTheNextDevFeeSwitch) {
    struct Case {
        bool dev_fee;
        milliseconds after;
        uint64_t wait_ms;
        uint64_t sent;
    };
    // The user window lasts 99 s. At 90 s, 9 s remain, so 9000 is sent. At 98.970 s only 30 ms
    // remain, and the request is raised to a floor of 50 ms, but a configured 10 ms stays 10,
    // because the floor does not go above the setting. At the start 99 s remain and the 20 s
    // setting is the shorter one. The schedule alone shortens the poll, even without a dev client.
    std::vector<Case> cases = {
        {false, seconds(0), 1234, 1234},     {true, seconds(0), 20000, 20000},
        {true, seconds(90), 20000, 9000},    {true, milliseconds(98970), 20000, 50},
        {true, milliseconds(98970), 10, 10},
    };
    auto bridge = start_bridge(json::array({no_job(json({{"retry_in_ms", 0}}))}));
    for (const auto& c : cases) {
        Rig rig(bridge, {.dev_fee = c.dev_fee, .wait_ms = c.wait_ms});
        rig.clock.advance(c.after);
        rig.cycles(1);
        EXPECT_EQ(rig.params().back()["wait_ms"], c.sent) << c.after.count() << " ms";
    }
}

TEST(GetworkLoop, DevFeeWindowSwitchesTheLane) {
    json answers = json::array({
        testing::rpc_result(make_template({{"job_id", "u1"}})),
        testing::rpc_result(make_template({{"job_id", "d1"}})),
        testing::rpc_result(make_template({{"job_id", "u2"}})),
    });
    Rig rig(answers, {.dev_fee = true, .dev_client = true});
    rig.cycles(1);
    // At 99 s the user's share of the 100 s period is over, so this cycle asks with the dev
    // client. One more second completes the period and hands the lane back.
    rig.clock.advance(seconds(99));
    rig.cycles(1);
    auto snap = rig.registry->current_job();
    ASSERT_TRUE(snap.job);
    EXPECT_EQ(snap.job->lane, LANE_DEV);
    rig.clock.advance(seconds(1));
    rig.cycles(1);

    auto params = rig.params();
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[1]["address"], kDevAddress);
    EXPECT_EQ(params[1]["worker"], "dev");
    EXPECT_EQ(params[2]["address"], kUserAddress);
    // The job being mined belongs to the other lane: no current_job_id, so the bridge answers at once.
    EXPECT_FALSE(params[1].contains("current_job_id"));
    EXPECT_FALSE(params[2].contains("current_job_id"));
    auto lines = rig.console.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("[pool] job d1 [dev] (dev fee session) height 42")) << lines[1];
    // The switch back to the user is given the same reason text as the switch away, so the lane
    // tag is what tells them apart.
    EXPECT_TRUE(lines[2].starts_with("[pool] job u2 [user] (dev fee session)")) << lines[2];
    EXPECT_EQ(rig.current_key(), "u2");
}

TEST(GetworkLoop, NoJobPausesTheGpusAndWaits) {
    // A retry time of zero or more is used as given, so 250 and 0 are kept. Missing data and the
    // negative -5 both fall back to 500 ms. The template before them causes no wait, so five
    // cycles leave four waits.
    json answers = json::array({
        testing::rpc_result(make_template({{"job_id", "t1"}})),
        no_job(json({{"retry_in_ms", 250}})),
        no_job(),
        no_job(json({{"retry_in_ms", -5}})),
        no_job(json({{"retry_in_ms", 0}})),
    });
    Rig rig(answers);
    rig.cycles(5);
    EXPECT_EQ(
        rig.console.lines(),
        (std::vector<std::string>{
            "[pool] job t1 [user] (new) height 42 share diff 65536 / net 1000000000 prefix 01020304 hash "
            "0001020304050607…",
            // Only while a job was current.
            "[pool] no job available (-32011) — GPUs paused, retry in 250 ms",
        }));
    // The job is withdrawn at the first "no job" answer. The later ones find nothing current and
    // print nothing, and none of them counts as a network error.
    EXPECT_EQ(rig.current_key(), "<none>");
    EXPECT_EQ(rig.clock.waits(), (std::vector<milliseconds>{milliseconds(250), milliseconds(500),
                                                            milliseconds(500), milliseconds(0)}));
    EXPECT_EQ(read(rig.stats->net_errors), 0u);
}

// A bridge may ask for any wait: one past the bound, or the largest integer, is cut to 60 s, and the
// loop then asks again.
TEST(GetworkLoop, NoJobWaitIsBoundedAndTheLoopAsksAgain) {
    json answers = json::array({
        testing::rpc_result(make_template({{"job_id", "t1"}})),
        no_job(json({{"retry_in_ms", std::numeric_limits<uint64_t>::max()}})),
        testing::rpc_result(make_template({{"job_id", "t2"}})),
        no_job(json({{"retry_in_ms", 60001}})),
        testing::rpc_result(make_template({{"job_id", "t3"}})),
    });
    Rig rig(answers);
    rig.cycles(5);
    EXPECT_EQ(rig.clock.waits(), (std::vector<milliseconds>{milliseconds(60000), milliseconds(60000)}));
    EXPECT_EQ(rig.params().size(), 5u);
    EXPECT_EQ(rig.current_key(), "t3");
    const std::string line = "[pool] no job available (-32011) — GPUs paused, retry in 60000 ms";
    const std::vector<std::string> lines = rig.console.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2) << ::testing::PrintToString(lines);
}

TEST(GetworkLoop, ErrorsFromTheStart) {
    Rig rig(json::array({testing::raw_answer(503, "down")}));
    // A job still current from before (the 60 s rule withdraws it), with one ordinary share and one
    // block candidate queued.
    MiningJob old = bridge_testing::bridge_job("old");
    // Published straight to the registry, so the loop itself has still never received a template.
    // That is why the "no job ever" text appears below although a job is current.
    rig.registry->publish_job(old);
    rig.push_share(old, 0x20);
    rig.push_share(old, 0x30, /*block=*/true);

    std::vector<std::pair<double, std::string>> seen;  // (time of the cycle, its lines)
    for (int i = 0; i < 11; ++i) {
        double t = rig.clock.elapsed_s();
        // Remembering the length of the text lets each cycle's output be cut out of the capture,
        // and silent cycles leave no entry in `seen`.
        size_t before = rig.console.text().size();
        rig.cycles(1);
        std::string printed = rig.console.text().substr(before);
        if (!printed.empty())
            seen.emplace_back(t, printed);
    }
    const std::string error = "[pool] getBlockTemplate: network: HTTP 503: down — retry in ";
    const std::string no_job_ever =
        "[pool] NO JOB EVER RECEIVED from " + rig.bridge->url() +
        " — nothing is being mined.\n"
        "[pool] check, in this order:\n"
        "[pool]   1. the pool URL: it must be the getwork endpoint given by the pool\n"
        "[pool]      (a website hostname behind an HTTP proxy does NOT relay this port)\n"
        "[pool]   2. the port is open from this machine: curl -sv <url> (or telnet host port)\n"
        "[pool]   3. the address passed to --address starts with mz and is yours\n"
        "[pool] the miner keeps retrying; this message is printed once.\n";
    // Cycles start at 0, 1, 3, 7, 15 s and then every 10 s. The errors at 1 s and 3 s fall within
    // 5 s of the line printed at 0 and stay silent. The no-job text first appears at 15 s and is
    // not repeated. 65 s is the first cycle past the 60 s limit, so the job is dropped there,
    // once.
    std::vector<std::pair<double, std::string>> want = {
        {0, error + "1 s\n"},
        {7, error + "8 s\n"},
        {15, error + "10 s\n" + no_job_ever},
        {25, error + "10 s\n"},
        {35, error + "10 s\n"},
        {45, error + "10 s\n"},
        {55, error + "10 s\n"},
        {65, error + "10 s\n[pool] unreachable for 60 s: job dropped, GPUs paused\n"},
        {75, error + "10 s\n"},
    };
    EXPECT_EQ(seen, want);
    std::vector<milliseconds> waits;
    // The wait doubles from 1 s and stops at 10 s, where doubling 8 would give 16.
    for (int s : {1, 2, 4, 8, 10, 10, 10, 10, 10, 10, 10})
        waits.push_back(seconds(s));
    EXPECT_EQ(rig.clock.waits(), waits);
    // Errors whose line was held back still count.
    EXPECT_EQ(read(rig.stats->net_errors), 11u);
    EXPECT_EQ(rig.current_key(), "<none>");
    EXPECT_EQ(rig.queue->queue_len(), 1u);  // the block candidate stays
}

TEST(GetworkLoop, UnreachableMeansMoreThan60s) {
    // The second error comes 1 s after the first, so it falls at exactly 60.000 s or at 60.001 s
    // after the last success. Exactly 60 s still keeps the job.
    for (auto [offset, dropped] :
         {std::pair{milliseconds(59000), false}, std::pair{milliseconds(59001), true}}) {
        Rig rig(json::array({testing::rpc_result(make_template()), testing::raw_answer(500, "x")}));
        rig.cycles(1);  // the last success, at 0 s
        rig.clock.advance(offset);
        rig.cycles(2);  // errors at offset and offset + 1 s
        EXPECT_EQ(rig.current_key(), dropped ? "<none>" : "job-1") << offset.count();
        EXPECT_EQ(rig.console.count("unreachable for 60 s"), dropped ? 1u : 0u) << offset.count();
        EXPECT_EQ(rig.console.count("NO JOB EVER"), 0u);  // a template came
    }
}

TEST(GetworkLoop, InvalidTemplateIsAnError) {
    // A null result and a template with a short header are both handled as network errors: they
    // count, they back off, and they do not add to the template count.
    Rig rig(json::array(
        {testing::rpc_result(nullptr), testing::rpc_result(make_template({{"mining_hash", "0xab"}}))}));
    rig.cycles(2);
    auto lines = rig.console.lines();
    ASSERT_EQ(lines.size(), 1u);  // the second error falls within the 5 s line limit
    EXPECT_EQ(lines[0],
              "[pool] getBlockTemplate: network: invalid template: champ nonce_prefix absent (null) — "
              "retry in 1 s");
    EXPECT_EQ(read(rig.stats->net_errors), 2u);
    EXPECT_EQ(read(rig.stats->templates), 0u);
}

TEST(GetworkLoop, ValidTemplateResetsTheBackoff) {
    // Two failures wait 1 s and 2 s. The good answer that follows clears the count, so the next
    // failure waits 1 s again and not 4 s. It has to do so even though the template is a repeat
    // and publishes nothing.
    json answers = json::array({
        testing::rpc_result(make_template()),
        testing::raw_answer(500, "x"),
        testing::raw_answer(500, "x"),
        testing::rpc_result(make_template()),  // identical: nothing printed or published, but counted
        testing::raw_answer(500, "x"),
    });
    Rig rig(answers);
    rig.cycles(5);
    EXPECT_EQ(rig.clock.waits(), (std::vector<milliseconds>{seconds(1), seconds(2), seconds(1)}));
    EXPECT_EQ(read(rig.stats->templates), 2u);
    EXPECT_EQ(read(rig.stats->jobs_published), 1u);
}

TEST(GetworkLoop, PublishingPurgesSharesOfExpiredJobs) {
    Rig rig(json::array({testing::rpc_result(make_template())}));
    // The share is queued while its job is still valid, and only then is the job finished. Nothing
    // removes it until the loop publishes the next job and clears out shares whose job has
    // expired.
    MiningJob finished = bridge_testing::bridge_job("finished");
    rig.registry->publish_job(finished);
    rig.push_share(finished, 0x20);
    rig.registry->job_done("finished");
    rig.cycles(1);
    EXPECT_EQ(rig.console.lines().back(), "[pool] 1 candidate(s) abandoned: job expired");
    EXPECT_EQ(rig.queue->queue_len(), 0u);
    EXPECT_EQ(read(rig.stats->abandoned), 1u);
}

TEST(GetworkLoop, RefusedTemplatesKeepThePreviousJob) {
    json answers = json::array({
        testing::rpc_result(signed_template({{"job_id", "signed"}}, kUserAddress)),
        testing::rpc_result(signed_template({{"job_id", "other"}}, "mzSomeoneElse")),
        testing::rpc_result(make_template({{"job_id", "plain"}})),
    });
    Rig rig(answers);
    // Has to come after the Rig, whose constructor sets the flag to true.
    unsigned_jobs_allowed = false;
    // The first template and the first refusal both fall at 0 s, as a template causes no wait. The
    // other eight refusals run from 10 s to 80 s, and lines appear at 0, 30 and 60 s.
    rig.cycles(10);  // 1 template, then refusals 10 s apart for 90 s

    // Starts with the full stop that ends the refusal line, so it can be joined to either reason.
    const std::string tail =
        ".\n[pool] a job that carries an VeskPool signature must verify with the VeskPool key, and\n"
        "[pool] --require-signed-jobs refuses unsigned jobs. Nothing is being mined; retrying every 10 s.\n";
    std::string url = rig.bridge->url();
    EXPECT_EQ(
        rig.console.text(),
        "[pool] job signed [user] (new) height 42 share diff 65536 / net 1000000000 prefix 01020304 hash "
        "0001020304050607…\n"
        "[pool] JOB REFUSED from " +
            url + ": signature does not verify with the VeskPool key" + tail +
            // 30 s later; nothing in between, and neither the 60 s rule nor the no-job warning.
            "[pool] JOB REFUSED from " + url +
            ": job not signed (no 'sig' field) and --require-signed-jobs is set" + tail +
            "[pool] JOB REFUSED from " + url +
            ": job not signed (no 'sig' field) and --require-signed-jobs is set" + tail);
    EXPECT_EQ(rig.current_key(), "signed");
    EXPECT_EQ(read(rig.stats->net_errors), 9u);
    // Refusals wait a flat 10 s and do not use the doubling backoff of network errors, though they
    // do count in net_errors.
    EXPECT_EQ(rig.clock.waits(), std::vector<milliseconds>(9, seconds(10)));
}

TEST(GetworkLoop, RefusalsFromTheStartNeverWarnOfNoJob) {
    // "00" is a text, so it counts as a signature and fails to verify. The job is refused although
    // unsigned jobs are allowed.
    Rig rig(json::array({testing::rpc_result(make_template({{"sig", "00"}}))}));
    MiningJob old = bridge_testing::bridge_job("old");
    rig.registry->publish_job(old);
    rig.cycles(9);                                    // 90 s of refusals
    EXPECT_EQ(rig.console.count("JOB REFUSED"), 3u);  // at 0, 30 and 60 s
    EXPECT_EQ(rig.console.count("NO JOB EVER"), 0u);
    EXPECT_EQ(rig.console.count("unreachable"), 0u);
    // A bridge that answers with refused jobs is still reachable, so the 60 s rule must not drop
    // the job already being mined.
    EXPECT_EQ(rig.current_key(), "old");
}

TEST(GetworkLoop, PaintsTheRefusalRed) {
    Rig rig(json::array({testing::rpc_result(make_template({{"sig", "00"}}))}));
    // Created after the rig, so it takes over the output from the rig's own capture, which has no
    // colour. It is also destroyed before the rig, which keeps the two captures properly nested.
    ConsoleCapture colour(/*colour=*/true);
    rig.cycles(1);
    std::string out = colour.text();
    EXPECT_NE(out.find(std::string(color::red) + "[pool] JOB REFUSED from "), std::string::npos) << out;
}

}  // namespace
}  // namespace vt
