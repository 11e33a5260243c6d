#pragma once
// The bridge mode of a mining run: work comes from a JSON-RPC bridge (thread "getwork") and shares go
// back through the submitters ("submit0", …) instead of the y7 pool thread. Which command lines select
// it, the values it settles before the banner, and the start of its threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "common/console.hpp"
#include "common/run_state.hpp"
#include "core/hashrate_meter.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "pool/bridge_client.hpp"
#include "pool/bridge_getwork.hpp"
#include "pool/bridge_submit.hpp"
#include "pool/devfee.hpp"

namespace vt {

inline constexpr std::string_view kBridgeBannerTitle = "Morvane · Poseidon2 (GPU)";
// A template request may be held by the bridge for --wait-ms; the clients allow this much more.
inline constexpr std::chrono::milliseconds kBridgeJobSlack{15000};
inline constexpr std::chrono::milliseconds kBridgeSubmitTimeLimit{10000};

// An http(s) --pool (its default included) with an "mz" payout --address, and none of the options
// that only a y7 pool uses (--pool-site, --pool-cert-sha256, --token, --account).
bool bridge_mode_selected(const Cli& cli);

// The banner rows that read the same in both modes, as the start-up makes them.
struct CommonBannerRows {
    std::string address;
    std::string cards;
    std::string kernel;
};

// What the bridge mode settles before the banner; the threads take their handles from it.
struct BridgeMode {
    LaneClients job_clients;     // the job loop's pair: --wait-ms + 15 s per request
    LaneClients submit_clients;  // the submitters' pair: 10 s per request
    DevFeeHandle schedule;       // 1 % with a dev address, else off
    uint64_t wait_ms = 20000;
    size_t submit_threads = 1;  // max(--submit-threads, 1)
    BannerRows banner_rows;     // Pool = --pool, Address, Worker = rig name, Cards, Kernel
    std::string dev_fee_line;   // unpainted; the start-up paints it orange like the pool mode's
};

// Errors: the dev-fee period (dev_fee_bridge), only with a dev address.
Result<BridgeMode> settle_bridge_mode(const Cli& cli, const std::string& rig_name,
                                      const std::optional<std::string>& dev_address, CommonBannerRows rows,
                                      MonoTime start);

// The run state the bridge threads share with the GPU workers and the run loop.
struct BridgeShared {
    std::shared_ptr<JobRegistry> registry;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<ShareQueue> queue;
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<HashrateMeter> meter;
};

GetworkArgs bridge_getwork_args(const BridgeMode& mode, const BridgeShared& shared);
SubmitArgs bridge_submit_args(const BridgeMode& mode, const BridgeShared& shared);

template <typename Handle>
struct BridgeThreads {
    Handle getwork;                  // never joined: it ends with the process
    std::vector<Handle> submitters;  // "submit0", "submit1", …; the shutdown joins them
};

// Starts "getwork" and then the submitters with `start`, the start-up's way of starting a named
// thread: (name, body) → Result<Handle>. The first thread that cannot start ends the call with its
// error; the handles of those already started are dropped, so Handle must leave its thread running
// when dropped (they are not stopped).
template <typename Start>
auto start_bridge_threads(const BridgeMode& mode, const BridgeShared& shared, Start&& start) {
    using Started = std::invoke_result_t<Start&, std::string, std::move_only_function<void()>>;
    using Handle = typename Started::value_type;
    using Out = Result<BridgeThreads<Handle>>;

    BridgeThreads<Handle> threads;
    Started getwork =
        start(std::string("getwork"),
              std::move_only_function<void()>(
                  [args = bridge_getwork_args(mode, shared)]() mutable { getwork_thread(std::move(args)); }));
    if (!getwork)
        return Out(std::unexpected(std::move(getwork.error())));
    threads.getwork = std::move(*getwork);
    for (size_t n = 0; n < mode.submit_threads; ++n) {
        Started submitter =
            start(fmt::format("submit{}", n),
                  std::move_only_function<void()>([args = bridge_submit_args(mode, shared)]() mutable {
                      submit_thread(std::move(args));
                  }));
        if (!submitter)
            return Out(std::unexpected(std::move(submitter.error())));
        threads.submitters.push_back(std::move(*submitter));
    }
    return Out(std::move(threads));
}

}  // namespace vt
