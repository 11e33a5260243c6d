#include "pool/website.hpp"

#include <array>
#include <utility>

#include "common/run_state.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "pool/pinned.hpp"

#ifndef VT_POOL_SITE
#error "VT_POOL_SITE (the built-in pool website) must be defined by the build"
#endif

namespace vt {
namespace {

using nlohmann::json;

constexpr auto kWebsiteTimeout = std::chrono::seconds(20);

struct NetworkPrefix {
    std::string_view network;
    std::string_view prefix;
};
// No prefix here begins another one, so an address matches one network at most; keep that true
// when adding a row.
constexpr std::array<NetworkPrefix, 3> kNetworkPrefixes = {{
    {"y7-main", "y71"},
    {"y7-test", "y7t1"},
    {"y7-dev", "y7dev1"},
}};

// An unknown or empty network name gives nullopt, which resolve_pool_settings takes as "no prefix
// to check", not as an error.
std::optional<std::string_view> address_prefix(std::string_view network) {
    for (const auto& p : kNetworkPrefixes) {
        if (p.network == network)
            return p.prefix;
    }
    return std::nullopt;
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

// Scheme and host of a website: cut before the first '/' after "://" (or before the first '/').
std::string_view website_root(std::string_view site) {
    site = without_trailing_slashes(site);
    size_t from = 0;
    if (size_t scheme = site.find("://"); scheme != std::string_view::npos)
        from = scheme + 3;
    return site.substr(0, site.find('/', from));
}

bool is_port_number(std::string_view s) {
    // A port has five digits at most; the limit also keeps v at 99999 or less, so it cannot
    // overflow.
    if (s.empty() || s.size() > 5)
        return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v <= 65535;
}

// The host of a "host:port" or "[v6]:port" pool address; the whole text when it has no port.
std::string_view pool_address_host(std::string_view address) {
    // The last colon is the one before the port: "[::1]:3333" splits into "[::1]" and "3333", and
    // the host then loses its brackets.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || !is_port_number(address.substr(colon + 1)))
        return address;
    std::string_view host = address.substr(0, colon);
    if (host.starts_with('['))
        host.remove_prefix(1);
    if (host.ends_with(']'))
        host.remove_suffix(1);
    return host;
}

// An IPv6 literal goes back into square brackets: without them the URL would not parse.
std::string https_url_of_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos)
        return fmt::format("https://[{}]", host);
    return fmt::format("https://{}", host);
}

// A missing name, a value that is not a string and a text that trims to nothing all give nullopt,
// so callers have one case to test.
std::optional<std::string> trimmed_text(const json& obj, std::string_view name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    std::string_view t = trim(it->get_ref<const std::string&>());
    if (t.empty())
        return std::nullopt;
    return std::string(t);
}

HttpRequest website_request(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.user_agent = std::string(kWebsiteUserAgent);
    r.timeout = kWebsiteTimeout;
    // The website is read during start-up, which an interrupt ends at once.
    r.stop = &quit_flag;
    return r;
}

// The dev-fee lane on the website's root (scheme and host only), when that site has its own pool with
// a usable pin and token; nullopt on any failure, which is not reported.
std::optional<PoolLane> dev_lane_on_root(std::string_view root, const std::string& user_network,
                                         const std::string& dev_address, std::string_view dev_rig) {
    // The configuration is read before registering, so the dev address is not sent to a root that
    // cannot serve as a lane.
    auto cfg = fetch_site_config(root);
    if (!cfg)
        return std::nullopt;
    // The root may serve another network than the user's pool. An empty user_network means the
    // network is not known, and the test is skipped.
    if (!user_network.empty() && cfg->network != user_network)
        return std::nullopt;
    if (!cfg->cert_sha256 || !parse_cert_pin(*cfg->cert_sha256) || !cfg->token)
        return std::nullopt;
    auto worker_id = register_address(root, dev_address);
    if (!worker_id)
        return std::nullopt;
    return PoolLane{join_host_port(cfg->host, cfg->port), *cfg->cert_sha256, *cfg->token,
                    account_name(*worker_id, dev_rig)};
}

}  // namespace

std::string builtin_pool_site() {
    return VT_POOL_SITE;
}

PoolSettings pool_settings_clone(const PoolSettings& s) {
    return s;
}

// "::1" with 3333 gives "[::1]:3333"; without brackets the port would look like one more group of
// the address. pool_address_host undoes this.
std::string join_host_port(std::string_view host, uint16_t port) {
    if (host.find(':') != std::string_view::npos)
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Result<json> read_json_answer(const Result<HttpAnswer>& outcome, std::string_view url) {
    if (!outcome)
        return std::unexpected(outcome.error().context(std::string(url)));
    if (outcome->status >= 400)
        return std::unexpected(Error::format("HTTP {}: {}", outcome->status, peer_text(outcome->body))
                                   .context(std::string(url)));
    // A body that is not JSON is kept in a JSON value: keep it valid UTF-8.
    std::string body = utf8_lossy(outcome->body);
    auto value = read_json_body(body);
    if (!value)
        return json{{"error", body}};
    return std::move(*value);
}

Result<SiteConfig> fetch_site_config(std::string_view website) {
    std::string url = fmt::format("{}/api/config", without_trailing_slashes(website));
    auto answer = read_json_answer(http_call(website_request(url)), url);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    const json& root = *answer;

    // Points into answer, so it is valid only while answer lives. The first object in "lanes" with
    // the wanted algo wins, and entries of another shape are passed over.
    const json* lane = nullptr;
    if (auto lanes = root.find("lanes"); lanes != root.end() && lanes->is_array()) {
        for (const json& l : *lanes) {
            if (!l.is_object())
                continue;
            auto algo = l.find("algo");
            if (algo != l.end() && algo->is_string() && algo->get_ref<const std::string&>() == kPoolAlgo) {
                lane = &l;
                break;
            }
        }
    }
    if (lane == nullptr)
        return fail("the pool lists no {} lane", kPoolAlgo);

    SiteConfig cfg;
    auto host = lane->find("host");
    if (host == lane->end() || !host->is_string() || host->get_ref<const std::string&>().empty())
        return fail("the pool's {} lane has no host", kPoolAlgo);
    cfg.host = host->get<std::string>();
    auto port = lane->find("port");
    // The range is tested on the 64-bit value before the cast below, which would otherwise cut
    // 65537 to 1. A port written as a string is refused as well.
    if (port == lane->end() || !port->is_number_unsigned() || port->get<uint64_t>() == 0 ||
        port->get<uint64_t>() > 65535)
        return fail("the pool's {} lane has no port", kPoolAlgo);
    cfg.port = static_cast<uint16_t>(port->get<uint64_t>());
    cfg.cert_sha256 = trimmed_text(*lane, "cert_sha256");
    cfg.token = trimmed_text(*lane, "token");
    if (auto pool = root.find("pool"); pool != root.end() && pool->is_object()) {
        if (auto net = pool->find("network"); net != pool->end() && net->is_string())
            cfg.network = net->get<std::string>();
    }
    return cfg;
}

Result<std::string> register_address(std::string_view website, std::string_view address) {
    std::string url = fmt::format("{}/api/register", without_trailing_slashes(website));
    HttpRequest request = website_request(url);
    request.post = true;
    request.content_type = "application/json";
    // With the replace handler, bytes that are not UTF-8 are sent as U+FFFD; the default handler
    // would throw.
    request.body =
        json{{"address", std::string(address)}}.dump(-1, ' ', false, json::error_handler_t::replace);
    auto answer = read_json_answer(http_call(request), url);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    if (answer->is_object()) {
        if (auto id = answer->find("worker_id"); id != answer->end() && id->is_string())
            return id->get<std::string>();
    }
    return fail("{}: no worker_id in the answer", url);
}

std::string account_name(std::string_view worker_id, std::string_view rig) {
    std::string kept;
    for (char c : rig) {
        // The limit counts characters kept, not characters read. For example, worker "w12" with
        // rig "my rig#7" gives "w12.myrig7".
        if (kept.size() == 32)
            break;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
        if (keep)
            kept += c;
    }
    if (kept.empty())
        kept = "rig1";
    return fmt::format("{}.{}", worker_id, kept);
}

Result<PoolSettings> resolve_pool_settings(const PoolSettingsQuery& q) {
    if (!q.account && !q.payout_address)
        return fail(
            "y7: give your y7 payout address (--address y71…) or a pool worker name (--account "
            "<worker-id>.<rig>)");

    PoolSettings s;
    s.site = q.website;
    std::optional<std::string> pin = q.cert_pin;
    std::optional<std::string> token = q.token;
    // With all three given the website's configuration is not read, so s.network stays empty and
    // neither address is checked against a prefix.
    if (q.pool_address && q.cert_pin && q.token) {
        s.address = *q.pool_address;
    } else {
        if (!q.website)
            return fail("y7: give --pool-site, or --pool host:port with --pool-cert-sha256 and --token");
        auto cfg = fetch_site_config(*q.website);
        if (!cfg)
            return std::unexpected(
                std::move(cfg.error()).context(fmt::format("pool website {}", *q.website)));
        // A value from the command line wins over the website's, item by item: a given pin can go
        // with a host and token from the site.
        s.address = q.pool_address ? *q.pool_address : join_host_port(cfg->host, cfg->port);
        if (!pin)
            pin = cfg->cert_sha256;
        if (!token)
            token = cfg->token;
        s.network = cfg->network;
        auto prefix = address_prefix(s.network);
        // Tested before registration, so an address of another network is refused without being
        // sent.
        if (q.payout_address && prefix && !q.payout_address->starts_with(*prefix))
            return fail("`{}` is not a {} address (they start with {})", *q.payout_address, s.network,
                        *prefix);
    }

    if (!pin)
        return fail("y7: the pool certificate pin is unknown: pass --pool-cert-sha256");
    // Parsed only to refuse a malformed pin early; the settings keep the text.
    if (auto parsed = parse_cert_pin(*pin); !parsed)
        return std::unexpected(std::move(parsed.error()));
    s.cert_pin = *pin;
    if (!token)
        return fail("y7: the pool token is unknown: pass --token");
    s.token = *token;

    // A given account wins, and the payout address is then not registered. The else branch may
    // dereference q.payout_address because the first check demands one of the two.
    if (q.account) {
        s.account = *q.account;
    } else {
        if (!q.website)
            return fail("y7: registering --address needs the pool website: pass --pool-site");
        auto worker_id = register_address(*q.website, *q.payout_address);
        if (!worker_id)
            return std::unexpected(std::move(worker_id.error()));
        s.account = account_name(*worker_id, q.rig_name);
    }

    if (q.dev_address) {
        const std::string& dev_address = *q.dev_address;
        auto prefix = address_prefix(s.network);
        // A dev address that does not fit a known network leaves s.dev empty without an error;
        // when the network is unknown, registration is tried anyway.
        if (!prefix || dev_address.starts_with(*prefix)) {
            if (q.website) {
                std::string_view root = website_root(*q.website);
                if (root != without_trailing_slashes(*q.website))
                    s.dev = dev_lane_on_root(root, s.network, dev_address, q.dev_rig_name);
            }
            if (!s.dev) {
                // The fallback lane shares the user's address, pin and token and differs only in
                // the account. A failure here ends the whole call, unlike one on the root.
                std::string site = q.website ? *q.website : https_url_of_host(pool_address_host(s.address));
                auto worker_id = register_address(site, dev_address);
                if (!worker_id)
                    return std::unexpected(std::move(worker_id.error())
                                               .context(fmt::format("y7: the dev fee account could not be "
                                                                    "registered on {} (name the pool website "
                                                                    "with --pool-site)",
                                                                    site)));
                s.dev = PoolLane{s.address, s.cert_pin, s.token, account_name(*worker_id, q.dev_rig_name)};
            }
        }
    }
    return s;
}

}  // namespace vt
