#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/run_state.hpp"
#include "pool/http.hpp"
#include "pool/peer_json.hpp"
#include "testing/fakesite/fake_site.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using testing::FakeSite;
using testing::SiteRoute;

// A 40-byte body sent one byte a second: a call that is not cut short takes 40 s and succeeds.
SiteRoute slow_route() {
    SiteRoute r;
    r.path = "/slow";
    r.body = R"({"worker_id":"w1","pad":"xxxxxxxxxxxx"})";
    r.trickle_ms = 1000;
    return r;
}

std::unique_ptr<FakeSite> start_slow_site() {
    auto site = FakeSite::start({slow_route()});
    EXPECT_TRUE(site) << site.error().full();
    return site ? std::move(*site) : nullptr;
}

HttpRequest slow_request(const FakeSite& site) {
    HttpRequest r;
    r.url = site.url() + "/slow";
    r.timeout = 120s;
    return r;
}

// libcurl reads a limit of 0 as none at all: a shorter limit than a millisecond still limits.
TEST(HttpCall, ALimitUnderAMillisecondStillEndsTheCall) {
    auto site = start_slow_site();
    ASSERT_TRUE(site);
    for (auto limit : {0ms, -5ms}) {
        HttpRequest r = slow_request(*site);
        r.timeout = limit;
        auto got = http_call(r);
        // Which step the limit cuts (name lookup, connection, answer) and libcurl's text for it vary.
        EXPECT_FALSE(got) << limit.count() << " ms: answered " << got->body;
    }
}

TEST(HttpCall, TheStopFlagEndsTheCall) {
    auto site = start_slow_site();
    ASSERT_TRUE(site);
    StopFlag stop{false};
    HttpRequest r = slow_request(*site);
    r.stop = &stop;

    // Raised while the answer trickles in.
    auto call = std::async(std::launch::async, [&] { return http_call(r); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (site->requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(site->requests().size(), 1u);
    raise_flag(stop);
    auto got = call.get();
    ASSERT_FALSE(got) << "answered " << got->body;
    EXPECT_EQ(got.error().full(), "interrupted");

    // Already up: no request is sent at all.
    auto again = http_call(r);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), "interrupted");
    EXPECT_EQ(site->requests().size(), 1u);
}

// `levels` containers, each opened by `open` and closed by `close`, around 0.
std::string nested(int levels, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += open;
    text += "0";
    for (int i = 0; i < levels; ++i)
        text += close;
    return text;
}

TEST(ReadJsonBody, NestingUpToTheBoundIsReadAndOnePastIsRefusedAtItsBracket) {
    const int bound = kJsonMaxDepth;
    std::string side_by_side;
    for (int i = 0; i < 2 * bound; ++i)
        side_by_side += "[{}],";
    struct Case {
        std::string name;
        std::string body;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {"arrays at the bound", nested(bound, "[", "]"), ""},
        {"arrays one past", nested(bound + 1, "[", "]"),
         fmt::format("recursion limit exceeded at line 1 column {}", bound + 1)},
        {"objects at the bound", nested(bound, R"({"k":)", "}"), ""},
        {"objects one past", nested(bound + 1, R"({"k":)", "}"),
         fmt::format("recursion limit exceeded at line 1 column {}", 5 * bound + 1)},
        {"containers side by side, each left again", "[" + side_by_side + "[{}]]", ""},
        {"on a later line, after a number and a text with brackets",
         "[1,\"[[{\",\n" + nested(bound, "[", "]") + "]",
         fmt::format("recursion limit exceeded at line 2 column {}", bound)},
    };
    for (const Case& c : cases) {
        auto got = read_json_body(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << got.error();
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace vt
