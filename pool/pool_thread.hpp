#pragma once
// The pool side of a mining run: the thread "y7pool" with its single-threaded runtime (the user
// session loop, the dev-fee scheduler and the dev-fee session loop) and the relay thread "y7relay"
// that hands every found share to the session that issued its job.

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/run_state.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "pool/devfee.hpp"
#include "pool/session_context.hpp"
#include "pool/website.hpp"

namespace vt {

struct PoolThreadArgs {
    PoolSettings settings;  // a copy of the resolved settings
    std::shared_ptr<JobRegistry> registry;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<ShareQueue> queue;
    std::shared_ptr<StopFlag> stop;
    DevFeeHandle schedule;                                      // possibly off; none counts as off
    std::chrono::seconds reconnect_delay{1};                    // max(--reconnect-secs, 1)
    uint64_t in_flight_limit = 1;                               // max(--submit-queue, 1)
    std::chrono::milliseconds write_limit = kShareAnswerLimit;  // see PoolSessionContext
};

// Body of "y7pool". Starts "y7relay", then runs the sessions until the user loop has ended after a stop;
// raises the stop flag when its runtime cannot be built. Either way it returns only once "y7relay" has
// ended, that is, once the queue is closed and empty.
void pool_runtime_thread(PoolThreadArgs args);

// Body of "y7relay": routes shares until the queue is closed and empty.
void share_relay_thread(std::shared_ptr<ShareQueue> queue, std::shared_ptr<JobRegistry> registry,
                        std::shared_ptr<SessionSenders> senders, std::shared_ptr<MinerStats> stats);

// The lane operations; both take the LaneJobs lock, then the registry's.
// Takes the job of session `session_id` out of `lane` and repairs the published job.
void y7_withdraw_job(LaneJobs& lanes, uint8_t lane, uint64_t session_id);
// Makes `lane` active and publishes its job, when it differs from the active lane and holds a job.
void y7_switch_session(LaneJobs& lanes, uint8_t lane);

}  // namespace vt
