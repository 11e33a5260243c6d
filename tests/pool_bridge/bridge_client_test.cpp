#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pool/bridge_client.hpp"
#include "testing/fakebridge/fake_bridge.hpp"

namespace vt {
namespace {

using nlohmann::json;
using testing::FakeBridge;

// Records a failed start with EXPECT_TRUE, because the ASSERT macros return void and cannot be
// used in a function that returns a value. The caller then gets null and has to stop at its own
// ASSERT_TRUE(bridge) before using the pointer. The streamed text is evaluated only when the check
// fails, so error() is not called on a success.
std::unique_ptr<FakeBridge> start_bridge(const json& methods) {
    auto bridge = FakeBridge::start(methods);
    EXPECT_TRUE(bridge) << bridge.error().full();
    return bridge ? std::move(*bridge) : nullptr;
}

TEST(RpcCall, SendsNameOrderedBodiesWithRisingIds) {
    auto bridge = start_bridge({{"morvane_getBlockTemplate", {testing::rpc_result({{"ok", 1}})}}});
    ASSERT_TRUE(bridge);
    auto client = bridge_client_new(bridge->url(), "mzAddr", "rig1", std::chrono::seconds(5), 0);
    // Given out of name order on purpose of the check below: nlohmann::json keeps object members
    // sorted by key, so address comes out first and worker last. The hashrate is a double and
    // keeps its ".0" in the body.
    json params = {{"worker", "rig1"},
                   {"wait_ms", 20000},
                   {"hashrate", 1000000.0},
                   {"current_job_id", "j#1"},
                   {"address", "mzAddr"}};

    auto first = rpc_call(*client, "morvane_getBlockTemplate", params);
    // The single scripted answer serves this call too. What counts here is the id, which must go
    // from 1 to 2 on the same client, and that empty params are sent as {} and not left out.
    auto second = rpc_call(*client, "morvane_getBlockTemplate", json::object());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, json({{"ok", 1}}));
    ASSERT_TRUE(second);

    auto requests = bridge->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body,
              R"({"id":1,"jsonrpc":"2.0","method":"morvane_getBlockTemplate","params":{"address":"mzAddr",)"
              R"("current_job_id":"j#1","hashrate":1000000.0,"wait_ms":20000,"worker":"rig1"}})");
    EXPECT_EQ(requests[1].body,
              R"({"id":2,"jsonrpc":"2.0","method":"morvane_getBlockTemplate","params":{}})");
    EXPECT_EQ(requests[0].content_type, "application/json");
    // Everything but the time limit is the HTTP client's default: libcurl sends no user agent.
    EXPECT_EQ(requests[0].user_agent, "");
}

TEST(RpcCall, ClassifiesTheAnswer) {
    const std::string e_acute_1000 = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i)
            s += "é";
        return s;
    }();
    struct Case {
        std::string name;
        json answer;
        std::optional<json> result;  // or the error below
        std::string error;           // display()
        json data = nullptr;
    };
    std::vector<Case> cases = {
        {"null result", testing::raw_answer(200, R"({"result":null})"), json(nullptr), ""},
        {"result of any type", testing::raw_answer(200, R"({"id":9,"result":[1,"a"]})"), json({1, "a"}), ""},
        {"error wins over result",
         testing::raw_answer(200, R"({"error":{"code":-32000,"message":"boom","data":{"x":1}},"result":5})"),
         std::nullopt, "RPC -32000: boom", json({{"x", 1}})},
        {"null error is no error", testing::raw_answer(200, R"({"error":null,"result":5})"), json(5), ""},
        {"error not an object", testing::raw_answer(200, R"({"error":"bad"})"), std::nullopt, "RPC 0: "},
        {"code not an integer, message not a text",
         testing::raw_answer(200, R"({"error":{"code":-32010.5,"message":7}})"), std::nullopt, "RPC 0: "},
        {"code out of range", testing::raw_answer(200, R"({"error":{"code":9223372036854775808}})"),
         std::nullopt, "RPC 0: "},
        {"lowest code", testing::raw_answer(200, R"({"error":{"code":-9223372036854775808,"message":"m"}})"),
         std::nullopt, "RPC -9223372036854775808: m"},
        {"HTTP error keeps 200 characters", testing::raw_answer(502, e_acute_1000), std::nullopt,
         "network: HTTP 502: " + e_acute_1000.substr(0, 400)},
        {"HTTP error with an unreadable body",
         {{"status", 500}, {"body_hex", "41ff42"}},
         std::nullopt,
         "network: HTTP 500: "},
        {"HTTP error wins over a JSON body", testing::raw_answer(404, R"({"result":1})"), std::nullopt,
         R"(network: HTTP 404: {"result":1})"},
        {"HTTP error body with controls", testing::raw_answer(502, "\x1b[2J\x07oops\r"), std::nullopt,
         "network: HTTP 502: \\u{1b}[2J\\u{7}oops\\r"},
        {"RPC message with controls", testing::rpc_error(-1, "\x1b]0;t\x07\u009b"), std::nullopt,
         "RPC -1: \\u{1b}]0;t\\u{7}\\u{9b}"},
        {"no result", testing::raw_answer(200, R"({"id":1})"), std::nullopt, "network: réponse sans result"},
        {"not an object", testing::raw_answer(200, "[1,2]"), std::nullopt, "network: réponse sans result"},
    };
    json answers = json::array();
    for (const auto& c : cases)
        answers.push_back(c.answer);
    auto bridge = start_bridge({{"m", answers}});
    ASSERT_TRUE(bridge);
    auto client = bridge_client_new(bridge->url(), "a", "w", std::chrono::seconds(5), 0);
    for (const auto& c : cases) {
        auto got = rpc_call(*client, "m", json::object());
        if (c.result) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().display();
            EXPECT_EQ(*got, *c.result) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name << ": " << got->dump();
            EXPECT_EQ(got.error().display(), c.error) << c.name;
            EXPECT_EQ(got.error().data, c.data) << c.name;
        }
    }
}

TEST(RpcCall, UnreadableJsonNamesTheReadersPosition) {
    auto bridge = start_bridge({{"m", {testing::raw_answer(200, "{\n  \"result\": [1, x]\n}")}}});
    ASSERT_TRUE(bridge);
    auto client = bridge_client_new(bridge->url(), "a", "w", std::chrono::seconds(5), 0);
    auto got = rpc_call(*client, "m", json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, JobSourceError::Kind::Network);
    const std::string& text = got.error().message;
    EXPECT_TRUE(text.starts_with("JSON illisible: Failed to read JSON: ")) << text;
    EXPECT_TRUE(text.ends_with(" at line 2 column 17")) << text;
    EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;

    // The reader quotes what it read last: the peer's text, escaped and bounded.
    bridge = start_bridge({{"m", {testing::raw_answer(200, "\"\u009b" + std::string(5000, 'a'))}}});
    ASSERT_TRUE(bridge);
    client = bridge_client_new(bridge->url(), "a", "w", std::chrono::seconds(5), 0);
    got = rpc_call(*client, "m", json::object());
    ASSERT_FALSE(got);
    const std::string& hostile = got.error().message;
    EXPECT_TRUE(hostile.starts_with("JSON illisible: Failed to read JSON: ")) << hostile;
    EXPECT_NE(hostile.find("\\u{9b}aaa"), std::string::npos) << hostile;
    EXPECT_EQ(hostile.find("\u009b"), std::string::npos) << hostile;
    EXPECT_LT(hostile.size(), 600u) << hostile;
}

// Nested arrays, `levels` deep.
std::string nested(size_t levels) {
    // The brackets are balanced, nested(2) being [[]], so depth is the only thing a reader can
    // object to.
    return std::string(levels, '[') + std::string(levels, ']');
}

// Numbers out of range and deep nesting wherever a peer's value is shown (template texts, difficulty,
// the REJECTED data, the next difficulty) are unreadable answers, and the client reads the next one.
TEST(RpcCall, OutOfRangeNumbersAndDeepNestingAreUnreadable) {
    // Far beyond the bound of 128 open levels. The expected columns show that reading stops at the
    // first level too many and does not go through all 200000.
    const std::string deep = nested(200000);
    struct Case {
        std::string name;
        std::string body;
        std::string error;  // after "network: JSON illisible: Failed to read JSON: "; empty: read
    };
    // Objects and arrays count alike, and the column is that of the bracket opening level 129. In
    // "deep result" the prefix takes 10 columns and opens one object, so 127 arrays fit and the
    // 128th, at column 138, is refused. Under two open objects only 126 fit: the difficulty prefix
    // takes 30 columns, and 30 + 127 = 157. For numbers the column is that of the last digit: 43
    // columns precede 1e999, which ends at 48.
    const std::vector<Case> cases = {
        {"difficulty out of range", R"({"result":{"job_id":"j","share_difficulty":1e999}})",
         "number overflow parsing '1e999' at line 1 column 48"},
        {"negative code out of range", R"({"error":{"code":-1e999,"message":"m"}})",
         "number overflow parsing '-1e999' at line 1 column 23"},
        {"next difficulty out of range", "{\"result\":\n{\"status\":\"share\",\"share_difficulty\":2e308}}",
         "number overflow parsing '2e308' at line 2 column 42"},
        {"deep result", R"({"result":)" + deep + "}", "recursion limit exceeded at line 1 column 138"},
        {"deep difficulty", R"({"result":{"share_difficulty":)" + deep + "}}",
         "recursion limit exceeded at line 1 column 157"},
        {"deep error data", R"({"error":{"code":-32000,"message":"m","data":)" + deep + "}}",
         "recursion limit exceeded at line 1 column 172"},
        {"brackets in a text count for nothing", "{\"result\":{\"s\":\"[[{\\\"[\",\n\"d\":" + deep + "}}",
         "recursion limit exceeded at line 2 column 131"},
        {"the whole answer at the bound", R"({"result":)" + nested(127) + "}", ""},
        {"largest double", R"({"result":{"share_difficulty":1.7976931348623157e308}})", ""},
    };
    json answers = json::array();
    for (const auto& c : cases)
        answers.push_back(testing::raw_answer(200, c.body));
    answers.push_back(testing::rpc_result("next"));
    auto bridge = start_bridge({{"m", answers}});
    ASSERT_TRUE(bridge);
    auto client = bridge_client_new(bridge->url(), "a", "w", std::chrono::seconds(5), 0);
    for (const auto& c : cases) {
        auto got = rpc_call(*client, "m", json::object());
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << got.error().display();
            continue;
        }
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().display(), "network: JSON illisible: Failed to read JSON: " + c.error)
            << c.name;
    }
    auto next = rpc_call(*client, "m", json::object());
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(*next, "next");
}

TEST(RpcCall, BodiesOverTheBoundAreRefused) {
    // The shift turns bytes into whole MiB for the message, so the expected text follows the
    // constant when the bound changes.
    const std::string too_large =
        fmt::format("network: answer body over {} MiB: transfer aborted", kMaxHttpBodyBytes >> 20);
    struct Case {
        std::string name;
        json answer;
        std::string error;  // empty: read
    };
    // The first two rows differ by a single byte, which makes the bound inclusive: a body of
    // exactly kMaxHttpBodyBytes is read.
    const std::vector<Case> cases = {
        {"at the bound", {{"body", R"({"result":1})"}, {"pad_to", kMaxHttpBodyBytes}}, ""},
        {"one byte over, length declared",
         {{"body", R"({"result":1})"}, {"pad_to", kMaxHttpBodyBytes + 1}},
         too_large},
        // Cut off at the bound: a client that took it all would end by its time limit.
        {"without end or declared length", {{"body", R"({"result":)"}, {"endless", true}}, too_large},
    };
    json answers = json::array();
    for (const auto& c : cases)
        answers.push_back(c.answer);
    answers.push_back(testing::rpc_result("next"));
    auto bridge = start_bridge({{"m", answers}});
    ASSERT_TRUE(bridge);
    // The limit has to outlast the transfer of a full-size body, since a timeout gives another
    // text than too_large and would fail the row.
    auto client = bridge_client_new(bridge->url(), "a", "w", std::chrono::seconds(20), 0);
    for (const auto& c : cases) {
        auto got = rpc_call(*client, "m", json::object());
        if (c.error.empty())
            EXPECT_TRUE(got) << c.name << ": " << got.error().display();
        else
            EXPECT_EQ(got ? "read" : got.error().display(), c.error) << c.name;
    }
    // The aborted transfer must leave nothing behind: bytes of the endless body must not be taken
    // for this answer.
    auto next = rpc_call(*client, "m", json::object());
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(*next, "next");
}

// By default libcurl turns a POST into a GET when it follows 301, 302 or 303, and the call would
// lose its body. Only 307 and 308 keep the method by themselves, so all five are tried.
TEST(RpcCall, RedirectedCallsStayPostsWithTheirBody) {
    json answers = json::array();
    const std::vector<int> statuses = {301, 302, 303, 307, 308};
    for (int status : statuses) {
        // Two answers per status: the redirect, then the result for the request that follows it.
        // Returning the status as the result shows that the pair belongs together.
        answers.push_back({{"status", status}, {"location", fmt::format("/moved/{}", status)}, {"body", ""}});
        answers.push_back(testing::rpc_result(status));
    }
    auto bridge = start_bridge({{"m", answers}});
    ASSERT_TRUE(bridge);
    auto client = bridge_client_new(bridge->url(), "a", "w", std::chrono::seconds(5), 0);
    for (int status : statuses) {
        auto got = rpc_call(*client, "m", json({{"n", status}}));
        ASSERT_TRUE(got) << status << ": " << got.error().display();
        EXPECT_EQ(*got, status);
    }
    auto requests = bridge->requests();
    ASSERT_EQ(requests.size(), 2 * statuses.size());
    // A call leaves two neighbouring requests: 303, at i = 2, has its first at index 4 and the
    // moved one at 5. Equal bodies also mean that following a redirect draws no new id.
    for (size_t i = 0; i < statuses.size(); ++i) {
        const auto& first = requests[2 * i];
        const auto& moved = requests[2 * i + 1];
        EXPECT_EQ(moved.path, fmt::format("/moved/{}", statuses[i]));
        EXPECT_EQ(moved.method, "POST") << statuses[i];
        EXPECT_EQ(moved.content_type, "application/json") << statuses[i];
        EXPECT_EQ(moved.body, first.body) << statuses[i];
    }
}

TEST(RpcCall, CallsOfAClientShareOneConnection) {
    auto bridge = start_bridge({{"m", {testing::rpc_result(1)}}});
    ASSERT_TRUE(bridge);
    auto client = bridge_client_new(bridge->url(), "a", "w", std::chrono::seconds(5), 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(rpc_call(*client, "m", json::object()));
    auto requests = bridge->requests();
    ASSERT_EQ(requests.size(), 4u);
    // The peer port is the client's end of the connection, so an equal port on all four requests
    // means the connection was reused.
    for (const auto& r : requests)
        EXPECT_EQ(r.peer_port, requests[0].peer_port);
}

TEST(RpcCall, NoAnswerIsANetworkFailureWithTheClientsText) {
    const testing::UnusedLocalPort nowhere;
    auto refused = bridge_client_new(nowhere.url(), "a", "w", std::chrono::seconds(5), 0);
    auto got = rpc_call(*refused, "m", json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, JobSourceError::Kind::Network);
    EXPECT_NE(got.error().message, "");

    // The time limit covers the whole exchange.
    auto bridge = start_bridge({{"m", {{{"result", 1}, {"delay_ms", 3000}}}}});
    ASSERT_TRUE(bridge);
    auto slow = bridge_client_new(bridge->url(), "a", "w", std::chrono::milliseconds(300), 0);
    auto started = mono_now();
    got = rpc_call(*slow, "m", json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, JobSourceError::Kind::Network);
    EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;
    EXPECT_LT(mono_now() - started, std::chrono::milliseconds(2500));
}

// The job loop's limit grows with --wait-ms: one past what libcurl's long holds (32 bits on Windows)
// must still be a limit, not a refused setting or none at all.
TEST(RpcCall, TimeLimitsBeyondTheClientsRangeStillCall) {
    auto bridge = start_bridge({{"m", {testing::rpc_result(1)}}});
    ASSERT_TRUE(bridge);
    // Cut to 32 bits, 2^32 ms would become 0, which libcurl takes as no limit, and the maximum of
    // a 64-bit count would become -1, which is no valid limit.
    for (auto limit : {std::chrono::milliseconds(int64_t{1} << 32), std::chrono::milliseconds::max()}) {
        auto client = bridge_client_new(bridge->url(), "a", "w", limit, 0);
        auto got = rpc_call(*client, "m", json::object());
        ASSERT_TRUE(got) << limit.count() << ": " << got.error().display();
        EXPECT_EQ(*got, 1);
    }
}

TEST(DisplayTrimmed, StripsQuotesAtBothEnds) {
    struct Case {
        json value;
        std::string want;
    };
    // The wanted texts are the value's JSON form without the quotes at its ends, so 2048 and
    // "2048" look the same. In the last row the JSON form is "\"q\"": one quote goes at the front,
    // two at the back, and the backslashes stop the stripping on both sides.
    std::vector<Case> cases = {
        {"12.5", "12.5"},
        {12.5, "12.5"},
        {2048, "2048"},
        {"2048", "2048"},
        {json({{"a", {1, 2}}}), R"({"a":[1,2]})"},
        {nullptr, "null"},
        {"", ""},
        {"\"q\"", R"(\"q\)"},  // the quotes of the text itself go only as far as the escapes let them
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_trimmed(c.value), c.want) << c.value.dump();
}

TEST(JobSourceError, Display) {
    // The data argument has no place in the text; the "boom" row above carries data and still
    // shows only code and message.
    EXPECT_EQ(JobSourceError::rpc(-32011, "no job", nullptr).display(), "RPC -32011: no job");
    EXPECT_EQ(JobSourceError::network("HTTP 502: x").display(), "network: HTTP 502: x");
    EXPECT_EQ(JobSourceError::unsigned_job("why").display(), "unsigned job: why");
}

}  // namespace
}  // namespace vt
