#pragma once
// The seam between the start-up and the pool side: what the thread "y7pool" is given, and its body.

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/run_state.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "pool/devfee.hpp"
#include "pool/website.hpp"

namespace vt {

struct PoolThreadInputs {
    PoolSettings settings;  // a copy of the resolved settings
    std::shared_ptr<JobRegistry> registry;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<ShareQueue> queue;
    std::shared_ptr<StopFlag> stop;
    DevFeeHandle schedule;
    std::chrono::seconds reconnect_delay{1};  // max(--reconnect-secs, 1)
    uint64_t in_flight_limit = 1;             // max(--submit-queue, 1)
};

// Whether this build holds the pool thread; without it the start-up refuses to mine.
bool pool_thread_in_build();

// Body of "y7pool": runs the pool side until the user session loop has ended after a stop.
void run_pool_thread(PoolThreadInputs inputs);

}  // namespace vt
