#pragma once
// The bridge client: JSON-RPC 2.0 over HTTP POST to a bridge in front of a chain node. One client per
// lane and use; the job loop and the share submitters hold their own pairs (LaneClients).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/run_state.hpp"
#include "platform/clock.hpp"
#include "pool/http.hpp"

namespace vt {

// The failure of one bridge exchange.
struct JobSourceError {
    enum class Kind { Rpc, Network, Unsigned };

    Kind kind = Kind::Network;
    // The RPC error's message as the bridge sent it (printed through peer_text), or the network /
    // refusal text, ready to print (what it holds of the peer is escaped and bounded already).
    std::string message;
    nlohmann::json data;  // Rpc only: "error"."data", null when absent
    int64_t code = 0;     // Rpc only

    static JobSourceError rpc(int64_t code, std::string message, nlohmann::json data);
    static JobSourceError network(std::string text);
    static JobSourceError unsigned_job(std::string text);

    // "RPC {code}: {message}", "network: {text}" or "unsigned job: {text}".
    std::string display() const;
};

template <typename T>
using BridgeResult = std::expected<T, JobSourceError>;

struct BridgeClient {
    std::string url;
    std::string address;  // payout address sent with every call
    std::string worker;   // worker name sent with every call
    // Reused for every call, so the connection to the bridge stays open between calls; the threads
    // that share this client may call at the same time.
    HttpAgent agent;
    // The agent's one setting of our own: the overall time limit of a request, connection included.
    std::chrono::milliseconds time_limit;
    std::atomic<uint64_t> next_id{1};
    uint8_t lane = 0;  // 0 user, 1 dev fee; the lane of every job this client fetches
};

using BridgeClientHandle = std::shared_ptr<BridgeClient>;

struct LaneClients {
    BridgeClientHandle user;
    BridgeClientHandle dev;  // empty when there is no dev-fee lane
};

BridgeClientHandle bridge_client_new(std::string url, std::string address, std::string worker,
                                     std::chrono::milliseconds time_limit, uint8_t lane);

// One call: the next id, the body in name order, POSTed as application/json. The result member of
// the answer (null included), or the classified failure.
BridgeResult<nlohmann::json> rpc_call(BridgeClient& client, std::string_view method,
                                      const nlohmann::json& params);

// Compact JSON with every '"' at either end stripped: a string shows without its quotes, a number as
// written.
std::string display_trimmed(const nlohmann::json& value);

// The text of a JSON value for a log line or a request body; invalid UTF-8 never throws.
std::string compact_json(const nlohmann::json& value);

// The time source of the bridge threads: the monotonic clock, and a wait that ends early once the stop
// flag is up. Tests put a clock of their own here so that the long waits take no real time.
struct BridgeClock {
    std::function<MonoTime()> now = mono_now;
    std::function<void(std::chrono::milliseconds, const StopFlag&)> wait = stop_aware_wait;

    // Sleeps in steps of 50 ms (one step when the time is shorter) until the time has passed or the
    // flag is up.
    static void stop_aware_wait(std::chrono::milliseconds time, const StopFlag& stop);
};

}  // namespace vt
