#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "pool/website.hpp"
#include "testing/fakesite/fake_site.hpp"

namespace vt {
namespace {

using nlohmann::json;
using testing::FakeSite;
using testing::SiteRoute;

const std::string kPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kRootPin = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

std::unique_ptr<FakeSite> start_site(const std::vector<SiteRoute>& routes) {
    auto site = FakeSite::start(routes);
    EXPECT_TRUE(site) << site.error().full();
    return site ? std::move(*site) : nullptr;
}

std::string config_body(const json& lane, const std::string& network = "y7-main") {
    return json{{"lanes", json::array({lane})}, {"pool", {{"network", network}}}}.dump();
}

json mpow_lane(const std::string& host = "pool.test", int port = 4433) {
    return {{"algo", "mpow"}, {"host", host}, {"port", port}, {"cert_sha256", kPin}, {"token", "tok"}};
}

SiteRoute route(std::string method, std::string path, int status, std::string body) {
    SiteRoute r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.status = status;
    r.body = std::move(body);
    return r;
}

SiteRoute config_route(const std::string& prefix, std::string body, int status = 200) {
    return route("GET", prefix + "/api/config", status, std::move(body));
}

SiteRoute register_route(const std::string& prefix, const std::string& worker_id) {
    return route("POST", prefix + "/api/register", 200, json{{"worker_id", worker_id}}.dump());
}

TEST(SiteConfig, ReadsTheFirstMpowLane) {
    struct Case {
        std::string name;
        std::string body;
        std::string want;  // "host port pin token network" or the error text
    };
    auto lane = [](json extra) {
        json l = {{"algo", "mpow"}, {"host", "h"}, {"port", 1}};
        if (extra.is_object())
            l.update(extra);
        return l;
    };
    auto lanes = [](json list, json root = json::object()) {
        root["lanes"] = list;
        return root.dump();
    };
    std::vector<Case> cases = {
        {"first",
         lanes(json::array({"x", json{{"algo", 7}, {"host", "skip"}, {"port", 9}}, lane({{"host", "first"}}),
                            lane({{"host", "second"}})}),
               {{"pool", {{"network", "y7-test"}}}}),
         "first 1 - - y7-test"},
        {"port max", lanes({lane({{"port", 65535}, {"cert_sha256", "  AB  "}, {"token", "\tt\n"}})}),
         "h 65535 AB t "},
        {"blank pin", lanes({lane({{"cert_sha256", "   "}, {"token", 5}})}, {{"pool", {{"network", 3}}}}),
         "h 1 - - "},
        {"v6 host as is", lanes({lane({{"host", " ::1 "}})}), " ::1  1 - - "},
        {"port 0", lanes({lane({{"port", 0}})}), "the pool's mpow lane has no port"},
        {"port 65536", lanes({lane({{"port", 65536}})}), "the pool's mpow lane has no port"},
        {"port -1", lanes({lane({{"port", -1}})}), "the pool's mpow lane has no port"},
        {"port 1.5", lanes({lane({{"port", 1.5}})}), "the pool's mpow lane has no port"},
        {"port text", lanes({lane({{"port", "80"}})}), "the pool's mpow lane has no port"},
        {"no host", lanes({json{{"algo", "mpow"}, {"port", 1}}}), "the pool's mpow lane has no host"},
        {"empty host", lanes({lane({{"host", ""}})}), "the pool's mpow lane has no host"},
        {"other algo", lanes({lane({{"algo", "MPOW"}})}), "the pool lists no mpow lane"},
        {"lanes not a list", json{{"lanes", {{"algo", "mpow"}}}}.dump(), "the pool lists no mpow lane"},
        {"not json", "<html>mpow</html>", "the pool lists no mpow lane"},
        {"trailing garbage", lanes({lane({})}) + " x", "the pool lists no mpow lane"},
        {"trailing blanks", lanes({lane({})}) + " \r\n\t", "h 1 - - "},
    };
    std::vector<SiteRoute> routes;
    for (size_t i = 0; i < cases.size(); ++i)
        routes.push_back(config_route("/c" + std::to_string(i), cases[i].body));
    auto site = start_site(routes);
    ASSERT_TRUE(site);
    for (size_t i = 0; i < cases.size(); ++i) {
        // Trailing slashes of the website are dropped.
        auto cfg = fetch_site_config(site->url() + "/c" + std::to_string(i) + "//");
        std::string got =
            cfg ? fmt::format("{} {} {} {} {}", cfg->host, cfg->port, cfg->cert_sha256.value_or("-"),
                              cfg->token.value_or("-"), cfg->network)
                : cfg.error().full();
        EXPECT_EQ(got, cases[i].want) << cases[i].name;
    }
    auto reqs = site->requests();
    ASSERT_EQ(reqs.size(), cases.size());
    EXPECT_EQ(reqs[0].path, "/c0/api/config");
    EXPECT_EQ(reqs[0].user_agent, "veskminer/2.2.0");
}

TEST(SiteConfig, HttpAndTransportFailuresNameTheUrl) {
    const std::string screen_clear = "\x1b[2J\x07";
    const std::string huge(3 << 20, 'x');
    auto site = start_site({config_route("", "pool is down", 503),
                            {"GET", "/bad/api/config", 404, "", "6e6f20ff", "text/plain"},
                            config_route("/hostile", screen_clear + huge, 500)});
    ASSERT_TRUE(site);
    auto e = fetch_site_config(site->url());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().chain(),
              (std::vector<std::string>{site->url() + "/api/config", "HTTP 503: pool is down"}));
    // The body is the peer's text: its bytes that are not UTF-8 and its controls are escaped, and a huge
    // one shows its start and its size.
    EXPECT_EQ(fetch_site_config(site->url() + "/bad").error().root(), "HTTP 404: no \\x{ff}");
    EXPECT_EQ(fetch_site_config(site->url() + "/hostile").error().root(),
              "HTTP 500: \\u{1b}[2J\\u{7}" + std::string(kPeerTextShownChars - 5, 'x') +
                  fmt::format("… ({} bytes)", screen_clear.size() + huge.size()));

    int port = site->port();
    site.reset();  // nothing listens there any more
    std::string url = fmt::format("http://127.0.0.1:{}", port);
    auto down = fetch_site_config(url);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), url + "/api/config");
    EXPECT_EQ(down.error().chain().size(), 2u);
}

TEST(SiteConfig, AnswersOverTheBoundOrTooDeepAreRefused) {
    const std::string too_large =
        fmt::format("answer body over {} MiB: transfer aborted", kMaxHttpBodyBytes >> 20);
    SiteRoute at_bound = config_route("/at", config_body(mpow_lane()));
    at_bound.pad_to = kMaxHttpBodyBytes;
    SiteRoute over = config_route("/over", config_body(mpow_lane()));
    over.pad_to = kMaxHttpBodyBytes + 1;
    SiteRoute endless = route("POST", "/endless/api/register", 200, R"({"worker_id":)");
    endless.endless = true;
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    auto site =
        start_site({at_bound, over, endless,
                    route("POST", "/deep/api/register", 200, R"({"worker_id":"w","x":)" + deep + "}")});
    ASSERT_TRUE(site);

    EXPECT_TRUE(fetch_site_config(site->url() + "/at")) << "a body of exactly the bound is read";
    EXPECT_EQ(fetch_site_config(site->url() + "/over").error().chain(),
              (std::vector<std::string>{site->url() + "/over/api/config", too_large}));
    EXPECT_EQ(register_address(site->url() + "/endless", "y71x").error().chain(),
              (std::vector<std::string>{site->url() + "/endless/api/register", too_large}));
    // Too deep is not JSON, even around the member asked for.
    EXPECT_EQ(register_address(site->url() + "/deep", "y71x").error().full(),
              site->url() + "/deep/api/register: no worker_id in the answer");
}

TEST(Register, PostsTheAddressAndReadsTheWorkerId) {
    auto site = start_site({register_route("/a", "w-17"), register_route("/empty", ""),
                            route("POST", "/none/api/register", 200, R"({"worker":"x"})"),
                            route("POST", "/text/api/register", 200, "ok"),
                            route("POST", "/gone/api/register", 404, "unknown address")});
    ASSERT_TRUE(site);
    EXPECT_EQ(register_address(site->url() + "/a/", "y71\"odd\"").value(), "w-17");
    EXPECT_EQ(register_address(site->url() + "/empty", "y71x").value(), "");
    EXPECT_EQ(register_address(site->url() + "/none", "y71x").error().full(),
              site->url() + "/none/api/register: no worker_id in the answer");
    EXPECT_EQ(register_address(site->url() + "/text", "y71x").error().full(),
              site->url() + "/text/api/register: no worker_id in the answer");
    EXPECT_EQ(register_address(site->url() + "/gone", "y71x").error().full(),
              site->url() + "/gone/api/register: HTTP 404: unknown address");
    auto reqs = site->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/a/api/register");
    EXPECT_EQ(reqs[0].content_type, "application/json");
    EXPECT_EQ(reqs[0].user_agent, "veskminer/2.2.0");
    EXPECT_EQ(reqs[0].body, R"({"address":"y71\"odd\""})");
}

TEST(AccountName, KeepsTheSafeAsciiOfTheRig) {
    struct Case {
        std::string rig;
        std::string want;
    } cases[] = {
        {"rig-01_a", "w.rig-01_a"},
        {"my rig #2 (été)", "w.myrig2t"},
        {std::string(40, 'a'), "w." + std::string(32, 'a')},
        {std::string(31, 'b') + " !cd", "w." + std::string(31, 'b') + "c"},
        {"!!! ...", "w.rig1"},
        {"", "w.rig1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(account_name("w", c.rig), c.want) << c.rig;
}

// ---------------------------------------------------------------- resolve_pool_settings

PoolSettingsQuery query() {
    PoolSettingsQuery q;
    q.rig_name = "rig A";
    return q;
}

TEST(ResolvePoolSettings, EverythingOnTheCommandLineReadsNoWebsite) {
    auto site = start_site({});
    ASSERT_TRUE(site);
    auto q = query();
    q.website = site->url();
    q.pool_address = "10.0.0.1:4433";
    q.cert_pin = " " + kPin + " ";
    q.token = "t";
    q.account = "acct.rig";
    q.payout_address = "not-a-y7-address";
    auto s = resolve_pool_settings(q);
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->address, "10.0.0.1:4433");
    EXPECT_EQ(s->cert_pin, " " + kPin + " ");
    EXPECT_EQ(s->account, "acct.rig");
    EXPECT_EQ(s->network, "");
    EXPECT_EQ(s->site, site->url());
    EXPECT_FALSE(s->dev);
    EXPECT_TRUE(site->requests().empty());
    EXPECT_EQ(pool_settings_clone(*s), *s);
}

TEST(ResolvePoolSettings, WebsiteFillsTheGapsAndRegisters) {
    auto site =
        start_site({config_route("", config_body(mpow_lane("fd00::7", 4433))), register_route("", "w9"),
                    config_route("/given", config_body(mpow_lane())), register_route("/given", "w1")});
    ASSERT_TRUE(site);
    auto q = query();
    q.website = site->url();
    q.payout_address = "y71payout";
    auto s = resolve_pool_settings(q);
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->address, "[fd00::7]:4433");
    EXPECT_EQ(s->cert_pin, kPin);
    EXPECT_EQ(s->token, "tok");
    EXPECT_EQ(s->account, "w9.rigA");
    EXPECT_EQ(s->network, "y7-main");
    auto reqs = site->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, R"({"address":"y71payout"})");

    // Command-line values win over the answer's; a given account is not registered.
    q.website = site->url() + "/given";
    q.pool_address = "1.2.3.4:5";
    q.token = "mine";
    q.account = "acct";
    s = resolve_pool_settings(q);
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->address, "1.2.3.4:5");
    EXPECT_EQ(s->cert_pin, kPin);
    EXPECT_EQ(s->token, "mine");
    EXPECT_EQ(s->account, "acct");
    EXPECT_EQ(site->requests().size(), 3u);
}

TEST(ResolvePoolSettings, Errors) {
    auto lane_with = [](json extra) {
        json l = mpow_lane();
        l.update(extra);
        return l;
    };
    auto site = start_site({
        config_route("/main", config_body(mpow_lane())),
        config_route("/blankpin", config_body(lane_with({{"cert_sha256", "  "}}))),
        config_route("/badpin", config_body(lane_with({{"cert_sha256", "0x1234"}}))),
        config_route("/notoken", config_body(lane_with({{"token", ""}}))),
        config_route("/down", "maintenance", 404),
        config_route("/dev", config_body(mpow_lane(), "y7-dev")),
    });
    ASSERT_TRUE(site);
    struct Case {
        std::string name;
        std::function<void(PoolSettingsQuery&)> set;
        std::string error;
    };
    const std::string u = site->url();
    std::vector<Case> cases = {
        {"no account, no address", [](auto&) {},
         "y7: give your y7 payout address (--address y71…) or a pool worker name (--account "
         "<worker-id>.<rig>)"},
        {"no website",
         [](auto& q) {
             q.account = "a";
             q.pool_address = "h:1";
             q.cert_pin = kPin;
         },
         "y7: give --pool-site, or --pool host:port with --pool-cert-sha256 and --token"},
        {"wrong network",
         [&](auto& q) {
             q.website = u + "/main";
             q.account = "a";
             q.payout_address = "y7t1x";
         },
         "`y7t1x` is not a y7-main address (they start with y71)"},
        {"dev network prefix",
         [&](auto& q) {
             q.website = u + "/dev";
             q.payout_address = "y71x";
         },
         "`y71x` is not a y7-dev address (they start with y7dev1)"},
        {"blank pin",
         [&](auto& q) {
             q.website = u + "/blankpin";
             q.account = "a";
         },
         "y7: the pool certificate pin is unknown: pass --pool-cert-sha256"},
        {"bad pin",
         [&](auto& q) {
             q.website = u + "/badpin";
             q.account = "a";
         },
         "pool certificate fingerprint must be 64 hex digits"},
        {"bad given pin",
         [](auto& q) {
             q.pool_address = "h:1";
             q.cert_pin = "abc";
             q.token = "t";
             q.account = "a";
         },
         "pool certificate fingerprint must be 64 hex digits"},
        {"no token",
         [&](auto& q) {
             q.website = u + "/notoken";
             q.account = "a";
         },
         "y7: the pool token is unknown: pass --token"},
        {"site down",
         [&](auto& q) {
             q.website = u + "/down/";
             q.account = "a";
         },
         "pool website " + u + "/down/: " + u + "/down/api/config: HTTP 404: maintenance"},
        {"register without site",
         [](auto& q) {
             q.pool_address = "h:1";
             q.cert_pin = kPin;
             q.token = "t";
             q.payout_address = "y71x";
         },
         "y7: registering --address needs the pool website: pass --pool-site"},
        {"register fails",
         [&](auto& q) {
             q.website = u + "/main";
             q.payout_address = "y71x";
         },
         u + "/main/api/register: HTTP 404: no such route"},
    };
    for (const auto& c : cases) {
        auto q = query();
        c.set(q);
        auto s = resolve_pool_settings(q);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().full(), c.error) << c.name;
    }
}

TEST(ResolvePoolSettings, DevLaneOnTheRootSiteOrTheUserSite) {
    auto site = start_site({
        // The root site with its own pool.
        config_route("", config_body(json{{"algo", "mpow"},
                                          {"host", "dev.pool"},
                                          {"port", 5000},
                                          {"cert_sha256", kRootPin},
                                          {"token", "devtok"}})),
        register_route("", "devw"),
        config_route("/user/pool", config_body(mpow_lane())),
        register_route("/user/pool", "w1"),
        // A site whose root serves another network: the dev lane shares the user's pool.
        config_route("/test", config_body(mpow_lane("t.pool", 1), "y7-test")),
        register_route("/test", "tw"),
    });
    ASSERT_TRUE(site);
    const std::string u = site->url();

    auto q = query();
    q.payout_address = "y71user";
    q.dev_address = "y71dev";

    q.website = u + "/user/pool/";
    auto s = resolve_pool_settings(q);
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(s->dev);
    EXPECT_EQ(*s->dev, (PoolLane{"dev.pool:5000", kRootPin, "devtok", "devw.dev"}));
    EXPECT_EQ(s->account, "w1.rigA");
    auto reqs = site->requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].path, "/api/config");
    EXPECT_EQ(reqs[3].path, "/api/register");
    EXPECT_EQ(reqs[3].body, R"({"address":"y71dev"})");

    // Root network differs (y7-main there, y7-test here): registered on the user's site instead.
    q.website = u + "/test";
    q.payout_address = "y7t1user";
    q.dev_address = "y7t1dev";
    s = resolve_pool_settings(q);
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(s->dev);
    EXPECT_EQ(*s->dev, (PoolLane{"t.pool:1", kPin, "tok", "tw.dev"}));
    reqs = site->requests();
    ASSERT_EQ(reqs.size(), 8u);
    EXPECT_EQ(reqs[7].path, "/test/api/register");
    EXPECT_EQ(reqs[7].body, R"({"address":"y7t1dev"})");

    // A dev address of another network: no dev lane, nothing registered for it.
    q.dev_address = "y71dev";
    s = resolve_pool_settings(q);
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_FALSE(s->dev);
    EXPECT_EQ(site->requests().size(), 10u);
}

TEST(ResolvePoolSettings, DevLaneOnASiteWithoutPath) {
    auto site = start_site({config_route("", config_body(mpow_lane())), register_route("", "w")});
    ASSERT_TRUE(site);
    auto q = query();
    q.website = site->url() + "//";
    q.account = "acct";
    q.dev_address = "y71dev";
    auto s = resolve_pool_settings(q);
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(s->dev);
    EXPECT_EQ(*s->dev, (PoolLane{"pool.test:4433", kPin, "tok", "w.dev"}));
    auto reqs = site->requests();
    ASSERT_EQ(reqs.size(), 2u);  // one config read: the root is the site itself
    EXPECT_EQ(reqs[1].path, "/api/register");
}

TEST(ResolvePoolSettings, DevRegistrationFailureIsFatal) {
    auto site = start_site({config_route("", config_body(mpow_lane()))});
    ASSERT_TRUE(site);
    auto q = query();
    q.website = site->url();
    q.account = "acct";
    q.dev_address = "y71dev";
    auto s = resolve_pool_settings(q);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "y7: the dev fee account could not be registered on " + site->url() +
                                    " (name the pool website with --pool-site): " + site->url() +
                                    "/api/register: HTTP 404: no such route");

    // Without a website the registration goes to https:// on the pool's host (here: nothing there).
    for (auto [pool, url] : {std::pair{"127.0.0.1:9", "https://127.0.0.1"},
                             {"[::1]:9", "https://[::1]"},
                             {"localhost", "https://localhost"}}) {
        auto q2 = query();
        q2.pool_address = pool;
        q2.cert_pin = kPin;
        q2.token = "t";
        q2.account = "acct";
        q2.dev_address = "y71dev";
        s = resolve_pool_settings(q2);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(),
                  fmt::format("y7: the dev fee account could not be registered on {} (name "
                              "the pool website with --pool-site)",
                              url));
        EXPECT_EQ(s.error().chain().at(1), std::string(url) + "/api/register");
        EXPECT_EQ(s.error().chain().size(), 3u);
    }
}

}  // namespace
}  // namespace vt
