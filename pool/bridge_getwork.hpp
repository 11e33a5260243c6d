#pragma once
// The bridge's job loop (thread "getwork"): long-polls "morvane_getBlockTemplate", checks each
// template and its optional Ed25519 signature, publishes it on the JobRegistry, pauses the GPUs when
// the bridge has no work, backs off on errors and chooses the lane by the 1 % dev-fee schedule.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/run_state.hpp"
#include "core/hashrate_meter.hpp"
#include "core/job_registry.hpp"
#include "core/pow.hpp"
#include "core/share_queue.hpp"
#include "pool/bridge_client.hpp"
#include "pool/devfee.hpp"

namespace vt {

inline constexpr std::string_view kJobSigAlg = "ed25519-vesk-mvn-job-v1";
inline constexpr int64_t kRpcStale = -32010;
inline constexpr int64_t kRpcNoJob = -32011;
inline constexpr int64_t kRpcDuplicate = -32012;

// The built-in VeskPool job key: 64 lower-case hexadecimal digits of an Ed25519 public key.
std::string veskpool_job_key();

// A "morvane_getBlockTemplate" result that passed the field checks.
struct BridgeTemplate {
    std::array<uint8_t, 4> nonce_prefix{};
    Target share_target{};
    Target block_target{};
    std::string job_id;
    Header mining_hash{};
    std::optional<uint64_t> height;
    std::string share_difficulty;  // display text, empty when absent
    std::string net_difficulty;
    std::optional<std::string> sig;
    std::optional<std::string> sig_alg;
};

// The field checks in template order; the failure text names the first field that failed.
std::expected<BridgeTemplate, std::string> check_template(const nlohmann::json& result);

// The bytes a job signature covers; `address` is the payout address of the client that asked.
std::vector<uint8_t> signed_job_message(const BridgeTemplate& t, std::string_view address);

// RFC 8032 verification of a hexadecimal 64-byte signature with a hexadecimal 32-byte public key;
// false for anything that does not decode.
bool verify_job_signature(std::string_view key_hex, std::span<const uint8_t> message,
                          std::string_view sig_hex);

// The Unsigned refusal of a checked template, none when it may be mined.
std::optional<JobSourceError> signature_refusal(const BridgeTemplate& t, std::string_view address,
                                                std::string_view key_hex, bool unsigned_allowed);

// What the "getwork" thread is handed.
struct GetworkArgs {
    LaneClients clients;  // the job loop's pair (time limit --wait-ms + 15 s)
    std::shared_ptr<JobRegistry> registry;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<StopFlag> stop;
    uint64_t wait_ms = 20000;
    std::shared_ptr<ShareQueue> queue;
    std::shared_ptr<HashrateMeter> meter;
    DevFeeHandle schedule;
    BridgeClock clock;
    std::string job_key = veskpool_job_key();  // the key signed jobs must verify with
};

// The loop with its private state; a thread owns one.
class GetworkLoop {
  public:
    explicit GetworkLoop(GetworkArgs args);

    // Cycles until the stop flag is seen; it is tested before every cycle.
    void run();
    // One request and its handling, waits included.
    void cycle();

  private:
    struct Hashrate {
        double rate = 0;
        bool measured = false;
    };
    Hashrate read_hashrate();
    uint64_t long_poll_ms(MonoTime now) const;
    void on_template(const BridgeTemplate& t, const BridgeClient& client, const JobSnapshot& snap,
                     MonoTime now);
    void on_no_job(const JobSourceError& e, const JobSnapshot& snap, MonoTime now);
    void on_refusal(const JobSourceError& e, MonoTime now);
    void on_error(const JobSourceError& e, const JobSnapshot& snap, MonoTime now);
    bool error_line_due(MonoTime now, int64_t every_s) const;
    void wait(std::chrono::milliseconds time);

    GetworkArgs a_;
    MonoTime started_;
    MonoTime last_success_;
    std::optional<MonoTime> last_error_line_;
    uint64_t backoff_s_ = 1;
    bool answered_ = false;
    bool no_job_warning_printed_ = false;
};

void getwork_loop(const GetworkArgs& args);
// The body of the thread "getwork".
void getwork_thread(GetworkArgs args);

}  // namespace vt
