#pragma once
// Pool settings: where and as whom the miner connects, from the command line and the pool website.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "pool/http.hpp"

namespace vt {

inline constexpr std::string_view kWebsiteUserAgent = "veskminer/2.2.0";
// The proof of work whose lane the website lists.
inline constexpr std::string_view kPoolAlgo = "mpow";

// One lane's connection texts.
struct PoolLane {
    std::string address;   // "host:port", "[v6]:port", or --pool as given
    std::string cert_pin;  // validated by parse_cert_pin, kept as text
    std::string token;
    std::string account;

    bool operator==(const PoolLane&) const = default;
};

struct PoolSettings {
    std::string address;
    std::string cert_pin;
    std::string token;
    std::string account;
    std::string network;              // empty when the website was not read or names none
    std::optional<std::string> site;  // the website text as passed in
    std::optional<PoolLane> dev;      // the dev-fee lane, when settled

    bool operator==(const PoolSettings&) const = default;
};

PoolSettings pool_settings_clone(const PoolSettings& s);

// What one session loop connects with.
struct SessionSettings {
    std::string address;
    std::string cert_pin;
    std::string token;
    std::string account;
    uint8_t dev_lane = 0;  // 0 the user lane, 1 the dev-fee lane
};

// The useful part of the website's configuration answer.
struct SiteConfig {
    std::string host;  // non-empty, as given
    std::string network;
    std::optional<std::string> cert_sha256;  // trimmed, absent when empty
    std::optional<std::string> token;        // trimmed, absent when empty
    uint16_t port = 0;                       // 1 to 65535
};

// The built-in website of the maker's pool (a build setting).
std::string builtin_pool_site();

// An HTTP outcome as JSON: transport failure "{url}: {text}", status ≥ 400 "{url}: HTTP {}: {body}";
// a body that is not JSON, or nested deeper than kJsonMaxDepth, becomes {"error": body}.
Result<nlohmann::json> read_json_answer(const Result<HttpAnswer>& outcome, std::string_view url);

Result<SiteConfig> fetch_site_config(std::string_view website);
// The worker id the website gives for a payout address.
Result<std::string> register_address(std::string_view website, std::string_view address);
// "{worker id}.{rig}" with the rig cut to its first 32 ASCII letters, digits, '-' and '_' ("rig1" if none).
std::string account_name(std::string_view worker_id, std::string_view rig);

// "host:port", with the host in square brackets when it holds a colon.
std::string join_host_port(std::string_view host, uint16_t port);

struct PoolSettingsQuery {
    std::optional<std::string> website;
    std::optional<std::string> pool_address;
    std::optional<std::string> cert_pin;
    std::optional<std::string> token;
    std::optional<std::string> account;
    std::optional<std::string> payout_address;
    std::string rig_name;
    std::optional<std::string> dev_address;
    std::string dev_rig_name = "dev";
};

// Settles both lanes; every error is fatal to start-up.
Result<PoolSettings> resolve_pool_settings(const PoolSettingsQuery& q);

}  // namespace vt
