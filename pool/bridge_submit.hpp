#pragma once
// The bridge's share submitters (threads "submit{n}"): each takes the best share from the queue, sends
// it with "morvane_submitWork" through the client of the share's lane, retries network failures, and
// counts and prints the bridge's answer.

#include <memory>

#include "common/run_state.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "pool/bridge_client.hpp"

namespace vt {

inline constexpr int kSubmitAttempts = 3;
inline constexpr std::chrono::milliseconds kSubmitRetryWait{300};

// What every "submit{n}" thread is handed.
struct SubmitArgs {
    LaneClients clients;  // the submitters' pair (time limit 10 s)
    std::shared_ptr<JobRegistry> registry;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<ShareQueue> queue;
    std::shared_ptr<StopFlag> stop;
    BridgeClock clock;
};

// Submits one share taken from the queue at `taken_at`: at most three attempts 300 ms apart on network
// failures, none once the stop flag is up.
void submit_share(const SubmitArgs& args, const ShareCandidate& share, MonoTime taken_at);

// The body of a "submit{n}" thread: ends after the share it holds once the stop flag is up.
void submit_thread(SubmitArgs args);

}  // namespace vt
