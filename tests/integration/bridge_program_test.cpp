// The program in bridge mode against the fake JSON-RPC bridge: work in, shares out, and the command
// lines that keep the y7 start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pow.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"
#include "pool/http.hpp"
#include "pool/website.hpp"
#include "testing/fakebridge/fake_bridge.hpp"
#include "tests/integration/program_run.hpp"

namespace vt {
namespace {

using nlohmann::json;

constexpr const char* kTemplate = "morvane_getBlockTemplate";
constexpr const char* kSubmit = "morvane_submitWork";

const std::string kHeaderHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// One digest in sixteen meets it, so the emulated GPUs find shares in their first batches.
const std::string kShareTarget = "0fff" + std::string(124, 'f');
const std::string kAddress = "mzTestPayout1";

// The calls go to 127.0.0.1 only: a proxy from the environment must not take them. No dev fee on an
// internal rig.
const EnvChanges kBridgeEnv = {
    {"VESKMINER_INTERNAL", "1"}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}};

json bridge_template() {
    return {
        {"nonce_prefix", "01020304"},
        {"share_target", kShareTarget},
        {"block_target", "00000000ff" + std::string(118, 'f')},
        {"job_id", "tpl-7"},
        {"mining_hash", kHeaderHex},
        {"height", 42},
        {"share_difficulty", 16},
        {"net_difficulty", "1e9"},
    };
}

template <typename T>
T decoded(const std::string& hex) {
    T bytes{};
    auto decoded = hex_decode(hex);
    EXPECT_TRUE(decoded && decoded->size() == bytes.size()) << hex;
    if (decoded && decoded->size() == bytes.size())
        std::copy(decoded->begin(), decoded->end(), bytes.begin());
    return bytes;
}

std::vector<std::string> mining_args(const std::string& url) {
    std::vector<std::string> args = {"--pool",   url,    "--address", kAddress,
                                     "--worker", "rig1", "--wait-ms", "500"};
    // A small forced grid keeps the stand-in's batches short.
    args.insert(args.end(),
                {"--no-autotune", "--kernel", "energy", "--blocks", "2", "--threads", "64", "--iters", "1"});
    args.insert(args.end(), {"--no-dev-fee", "--color", "never"});
    return args;
}

class BridgeProgram : public ProgramRun {};

TEST_F(BridgeProgram, MinesTheBridgeTemplateAndSubmitsSharesThatMeetItsTarget) {
    VT_SKIP_WITHOUT_INTERRUPTS();
    // The first template at once, then the same one held like a long poll.
    auto bridge = testing::FakeBridge::start({
        {kTemplate,
         {testing::rpc_result(bridge_template()), {{"result", bridge_template()}, {"delay_ms", 300}}}},
        {kSubmit, {testing::rpc_result({{"status", "share"}, {"share_difficulty", 2048}})}},
    });
    ASSERT_TRUE(bridge) << bridge.error().full();

    Outcome o = run(mining_args((*bridge)->url()), kBridgeEnv, interrupt_when([&] {
                        // A few shares, so that a nonce hashed the wrong way cannot pass by luck.
                        return (*bridge)->calls(kSubmit).size() >= 4 &&
                               contains(slurp(dir / "stdout.txt"), "share ACCEPTED");
                    }));

    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "   Morvane · Poseidon2 (GPU)\n")) << o.out;
    EXPECT_FALSE(contains(o.out, "y7 MPoW")) << o.out;
    EXPECT_TRUE(contains(o.out, fmt::format("  Pool        {}\n", (*bridge)->url()))) << o.out;
    EXPECT_TRUE(contains(o.out, fmt::format("  Address     {}\n", kAddress))) << o.out;
    EXPECT_TRUE(contains(o.out, "  Worker      rig1\n")) << o.out;
    EXPECT_TRUE(
        contains(o.out,
                 "[pool] job tpl-7 [user] (new) height 42 share diff 16 / net 1e9 prefix 01020304 hash "
                 "0001020304050607…\n"))
        << o.out;
    EXPECT_TRUE(contains(o.out, "share ACCEPTED job tpl-7 diff≈")) << o.out;
    EXPECT_TRUE(contains(o.out, "→ next diff 2048\n")) << o.out;

    // The orderly shutdown.
    const size_t shutdown = o.out.find("shutdown requested — finishing current batches…\n");
    ASSERT_NE(shutdown, std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\nsummary: ", shutdown), std::string::npos) << o.out;

    const std::vector<json> templates = (*bridge)->calls(kTemplate);
    ASSERT_FALSE(templates.empty());
    EXPECT_EQ(templates[0]["params"]["address"], kAddress);
    EXPECT_EQ(templates[0]["params"]["worker"], "rig1");
    EXPECT_EQ(templates[0]["params"]["wait_ms"], 500);

    // Every share sent holds a nonce whose hash over the template's header meets the share target.
    const std::vector<json> shares = (*bridge)->calls(kSubmit);
    ASSERT_FALSE(shares.empty()) << o.out;
    const Header header = decoded<Header>(kHeaderHex);
    const Target target = decoded<Target>(kShareTarget);
    for (const json& share : shares) {
        const json& params = share["params"];
        EXPECT_EQ(params["address"], kAddress);
        EXPECT_EQ(params["worker"], "rig1");
        EXPECT_EQ(params["job_id"], "tpl-7");
        const std::string nonce_hex = params.value("nonce", "");
        ASSERT_EQ(nonce_hex.size(), 2 * NONCE_SIZE) << share.dump();
        const Digest digest = poseidon2_hash_96(make_preimage(header, decoded<Nonce>(nonce_hex)));
        EXPECT_TRUE(digest_below(digest, target)) << nonce_hex;
    }
}

// The template as JSON text with one more member whose value is given as raw JSON text.
std::string template_with(const std::string& member, const std::string& raw_value) {
    json t = bridge_template();
    t.erase(member);
    std::string text = t.dump();
    text.pop_back();
    return fmt::format(R"({{"result":{},"{}":{}}}}})", text, member, raw_value);
}

// Hostile answers where the program shows a peer's value (the invalid-template text, the difficulty
// texts, the REJECTED data, the next difficulty) and over-large bodies: the program keeps running,
// prints the refusal, and mines with the next good answer.
TEST_F(BridgeProgram, HostileAnswersAreRefusedAndTheNextGoodOneIsMined) {
    VT_SKIP_WITHOUT_INTERRUPTS();
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string unreadable = "JSON illisible: Failed to read JSON: ";
    const std::string overflow = unreadable + "number overflow parsing '1e999' at line 1 column ";
    const std::string too_deep = unreadable + "recursion limit exceeded at line 1 column ";
    const std::string too_large = "answer body over 4 MiB: transfer aborted";
    const json good_template = testing::rpc_result(bridge_template());
    const json held_template = {{"result", bridge_template()}, {"delay_ms", 300}};
    const json accepted = testing::rpc_result({{"status", "share"}, {"share_difficulty", 2048}});
    auto template_first = [&](json bad) { return json::array({bad, good_template, held_template}); };
    auto submit_first = [&](json bad) { return json::array({bad, accepted}); };
    const std::string getwork_line = "[pool] getBlockTemplate: network: ";
    const std::string submit_line = " soumission: ";  // after the "[GPU{}]" of the share's GPU
    struct Case {
        std::string name;
        json templates;
        json submits;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"whole template nested deep",
         template_first(testing::raw_answer(200, R"({"result":)" + deep + "}")),
         {accepted},
         getwork_line + too_deep},
        {"share difficulty out of range",
         template_first(testing::raw_answer(200, template_with("share_difficulty", "1e999"))),
         {accepted},
         getwork_line + overflow},
        {"share difficulty nested deep",
         template_first(testing::raw_answer(200, template_with("share_difficulty", deep))),
         {accepted},
         getwork_line + too_deep},
        {"network difficulty out of range",
         template_first(testing::raw_answer(200, template_with("net_difficulty", "1e999"))),
         {accepted},
         getwork_line + overflow},
        {"network difficulty nested deep",
         template_first(testing::raw_answer(200, template_with("net_difficulty", deep))),
         {accepted},
         getwork_line + too_deep},
        {"height out of range",
         template_first(testing::raw_answer(200, template_with("height", "1e999"))),
         {accepted},
         getwork_line + overflow},
        {"no-job wait out of range",
         template_first(testing::raw_answer(
             200, R"({"error":{"code":-32011,"data":{"retry_in_ms":1e999},"message":"no job"}})")),
         {accepted},
         getwork_line + overflow},
        {"template body without end",
         template_first({{"body", R"({"result":)"}, {"endless", true}}),
         {accepted},
         getwork_line + too_large + " — retry in 1 s"},
        {"next difficulty out of range",
         {good_template, held_template},
         submit_first(testing::raw_answer(200, R"({"result":{"share_difficulty":1e999,"status":"share"}})")),
         submit_line + overflow},
        {"next difficulty nested deep",
         {good_template, held_template},
         submit_first(testing::raw_answer(200, R"({"result":{"share_difficulty":)" + deep + "}}")),
         submit_line + too_deep},
        {"rejection data out of range",
         {good_template, held_template},
         submit_first(testing::raw_answer(200, R"({"error":{"code":-32000,"data":1e999,"message":"m"}})")),
         submit_line + overflow},
        {"rejection code out of range",
         {good_template, held_template},
         submit_first(testing::raw_answer(200, R"({"error":{"code":-1e999,"message":"m"}})")),
         submit_line + unreadable + "number overflow parsing '-1e999' at line 1 column "},
        {"rejection data nested deep",
         {good_template, held_template},
         submit_first(testing::raw_answer(200, R"({"error":{"code":-32000,"data":)" + deep + "}}")),
         submit_line + too_deep},
        {"share answer over the bound",
         {good_template, held_template},
         submit_first({{"body", R"({"result":{"status":"share"}})"}, {"pad_to", kMaxHttpBodyBytes + 1}}),
         submit_line + too_large + " — retry 1/3"},
    };
    for (const Case& c : cases) {
        auto bridge = testing::FakeBridge::start({{kTemplate, c.templates}, {kSubmit, c.submits}});
        ASSERT_TRUE(bridge) << bridge.error().full();
        auto refused_at = [&](const std::string& out) { return out.find(c.refusal); };
        auto mined_after = [&](const std::string& out) {
            size_t at = refused_at(out);
            return at != std::string::npos && out.find("share ACCEPTED job tpl-7", at) != std::string::npos;
        };
        Outcome o = run(mining_args((*bridge)->url()), kBridgeEnv,
                        interrupt_when([&] { return mined_after(slurp(dir / "stdout.txt")); }));
        EXPECT_EQ(o.status, 0) << c.name << "\n" << o.out << o.err;
        EXPECT_NE(refused_at(o.out), std::string::npos) << c.name << "\n" << o.out;
        EXPECT_TRUE(mined_after(o.out)) << c.name << "\n" << o.out;
    }
}

// A hostile bridge's texts (job id, difficulties, share status, error messages and data) are printed
// escaped and bounded, the job id in every line that names the job; the calls carry the job id as sent.
TEST_F(BridgeProgram, HostileTextsArePrintedEscapedAndBoundedAndSentUnchanged) {
    VT_SKIP_WITHOUT_INTERRUPTS();
    const std::string job_id = "\x1b]0;x\x07" + std::string(5000, 'j');
    const std::string job_shown =
        "\\u{1b}]0;x\\u{7}" + std::string(kPeerTextShownChars - 6, 'j') + "… (5006 bytes)";
    json hostile = bridge_template();
    hostile["job_id"] = job_id;
    hostile["share_difficulty"] = "\x1b[5m16";
    hostile["net_difficulty"] = "\u009b2J";
    json retargeted = hostile;  // the same template with a new target: the GPUs keep their counters
    retargeted["share_target"] = "1fff" + std::string(124, 'f');
    auto bridge = testing::FakeBridge::start({
        {kTemplate,
         {testing::rpc_result(hostile),
          testing::rpc_error(-32099, "\x1b[2J" + std::string(5000, 'e')),
          {{"result", retargeted}, {"delay_ms", 300}}}},
        {kSubmit,
         {testing::rpc_result({{"status", "\x1b[5mweird"}}),
          testing::rpc_error(-32000, "\x1b[32mall fine\x07", {{"m", "\u009b"}}),
          testing::rpc_result({{"status", "share"}, {"share_difficulty", "\x1b[2J16"}})}},
    });
    ASSERT_TRUE(bridge) << bridge.error().full();
    const std::vector<std::string> lines = {
        "[pool] job " + job_shown +
            " [user] (new) height 42 share diff \\u001b[5m16 / net \\u{9b}2J prefix 01020304 ",
        "[pool] getBlockTemplate: RPC -32099: \\u{1b}[2J" + std::string(kPeerTextShownChars - 4, 'e') +
            "… (5004 bytes) — retry in 1 s\n",
        " share accepted, status « \\u{1b}[5mweird » job " + job_shown + " (local block=",
        " share REJECTED job " + job_shown + " (-32000: \\u{1b}[32mall fine\\u{7} {\"m\":\"\\u{9b}\"}) hash ",
        " share ACCEPTED job " + job_shown + " diff≈",
        "→ next diff \\u001b[2J16\n",
        "] job " + job_shown + " : same template, target updated — nonce counter kept (",
        "| job " + job_shown + " [user] diff \\u001b[5m16 | ",
    };
    std::vector<std::string> args = mining_args((*bridge)->url());
    args.insert(args.end(), {"--stats-every", "1"});
    Outcome o = run(args, kBridgeEnv, interrupt_when([&] {
                        const std::string out = slurp(dir / "stdout.txt");
                        return std::all_of(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return contains(out, l); });
                    }));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    for (const std::string& line : lines)
        EXPECT_TRUE(contains(o.out, line)) << line << "\n" << o.out;
    for (std::string_view raw : {"\x1b", "\x07", "\r", "\xc2\x9b"})
        EXPECT_FALSE(contains(o.out, std::string(raw)) || contains(o.err, std::string(raw)))
            << o.out << o.err;

    const std::vector<json> shares = (*bridge)->calls(kSubmit);
    ASSERT_GE(shares.size(), 3u);
    for (const json& share : shares)
        EXPECT_EQ(share["params"]["job_id"], job_id);
    const std::vector<json> templates = (*bridge)->calls(kTemplate);
    ASSERT_GE(templates.size(), 2u);
    EXPECT_EQ(templates.back()["params"]["current_job_id"], job_id);
}

TEST_F(BridgeProgram, CommandLinesOutsideTheModeKeepTheY7StartUp) {
    auto bridge = testing::FakeBridge::start({{kTemplate, {testing::rpc_result(bridge_template())}}});
    ASSERT_TRUE(bridge) << bridge.error().full();
    struct Case {
        std::vector<std::string> args;
        std::string err_start;
    };
    const std::vector<Case> cases = {
        // Not a bridge address: the pool website is asked for the y7 lane.
        {{"--address", "y71TestPayout"}, fmt::format("error: pool website {}", builtin_pool_site())},
        // A y7 pool option with a bridge address.
        {{"--address", kAddress, "--pool-cert-sha256", std::string(64, 'a'), "--token", "lane-token"},
         "error: y7: give --pool-site, or --pool host:port with --pool-cert-sha256 and --token\n"},
    };
    // The website's request goes to a proxy on 127.0.0.1 where nothing listens, so it never leaves the
    // machine whatever the built-in website is.
    EnvChanges env = kBridgeEnv;
    const testing::UnusedLocalPort nowhere;
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        env[proxy] = nowhere.url();
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--pool", (*bridge)->url(), "--no-autotune", "--kernel",
                                         "energy", "--no-dev-fee",   "--color",       "never"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = run(args, env);
        EXPECT_EQ(o.status, 1) << c.err_start << o.out << o.err;
        EXPECT_TRUE(o.err.starts_with(c.err_start)) << o.err;
        EXPECT_FALSE(contains(o.out, "Morvane")) << o.out;
    }
    EXPECT_TRUE((*bridge)->requests().empty());
}

}  // namespace
}  // namespace vt
