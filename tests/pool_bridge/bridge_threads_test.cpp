/*
 * Runs the share submitters and the getwork loop on real threads and the real clock against a fake
 * bridge, mainly to show that they end soon after the stop flag goes up. ThreadRig builds what the
 * submitters share, and the threads get copies of the argument struct whose pointers lead to the
 * same queue, registry, counters and flag. The tests wait until requests reach the bridge, raise
 * the flag, join, and only then read the counters.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/hashrate_meter.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"
#include "pool/bridge_getwork.hpp"
#include "pool/bridge_submit.hpp"
#include "pool/devfee.hpp"
#include "testing/fakebridge/fake_bridge.hpp"
#include "tests/pool_bridge/test_support.hpp"

namespace vt {
namespace {

using bridge_testing::ConsoleCapture;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeBridge;

constexpr const char* kSubmit = "morvane_submitWork";

// Members are destroyed in reverse order, so the console capture outlives the bridge and the
// arguments.
struct ThreadRig {
    ConsoleCapture console;
    std::unique_ptr<FakeBridge> bridge;
    SubmitArgs args;
    MiningJob job = bridge_testing::bridge_job("j#1");

    explicit ThreadRig(const json& answer) {
        auto started = FakeBridge::start({{kSubmit, {answer}}});
        // ASSERT macros cannot be used in a constructor, so the failure is recorded and the rest
        // of the setup is skipped.
        if (!started) {
            ADD_FAILURE() << started.error().full();
            return;
        }
        bridge = std::move(*started);
        args.clients.user = bridge_client_new(bridge->url(), "mzUser", "rig1", seconds(10), LANE_USER);
        args.registry = job_registry_new();
        // The counters come before the queue, which is given them, and the job is published before
        // push() asks the registry for the current one.
        args.stats = miner_stats_new();
        args.queue = share_queue_new(64, args.stats);
        args.stop = stop_flag_new();
        args.registry->publish_job(job);
    }

    void push(int n) {
        auto current = args.registry->current_job().job;
        for (int i = 0; i < n; ++i) {
            ShareCandidate c;
            c.found_at = mono_now();
            c.job = current;
            // The first byte makes nonces distinct within one call, for up to 256 shares; a second
            // call starts again at 0.
            c.nonce[0] = static_cast<uint8_t>(i);
            c.digest[0] = static_cast<uint8_t>(i + 1);
            args.queue->push_candidate(std::move(c), job_key_current(args.registry));
        }
    }

    // Polls for about 10 s at most (1000 times 10 ms). True means the requests have arrived, not
    // that the submitters have handled the answers.
    bool wait_for_requests(size_t n) const {
        for (int i = 0; i < 1000; ++i) {
            if (bridge->requests().size() >= n)
                return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }
};

TEST(SubmitThreads, EachShareIsSubmittedOnce) {
    ThreadRig rig(testing::rpc_result({{"status", "share"}}));
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(submit_thread, rig.args);
    rig.push(12);
    ASSERT_TRUE(rig.wait_for_requests(12));
    // Idle submitters look at the flag at least every 200 ms.
    auto raised = mono_now();
    raise_flag(*rig.args.stop);
    for (auto& t : threads)
        t.join();
    EXPECT_LT(mono_now() - raised, seconds(3));

    // A set hides duplicates, so 12 nonces alone would not reveal a share sent twice. The ids do:
    // a thirteenth call would add id 13 to the exact set expected below.
    std::set<std::string> nonces;
    std::set<uint64_t> ids;
    for (const auto& call : rig.bridge->calls(kSubmit)) {
        nonces.insert(call["params"]["nonce"].get<std::string>());
        ids.insert(call["id"].get<uint64_t>());
    }
    // The shared client keeps its connections: at most one per thread calling at once.
    std::set<int> connections;
    for (const auto& r : rig.bridge->requests())
        connections.insert(r.peer_port);
    EXPECT_LE(connections.size(), 3u);
    EXPECT_EQ(nonces.size(), 12u);
    EXPECT_EQ(ids, (std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));  // one counter per client
    EXPECT_EQ(read(rig.args.stats->user.accepted), 12u);
    EXPECT_EQ(rig.console.count("share ACCEPTED"), 12u);
}

TEST(SubmitThreads, EndAfterTheShareTheyHold) {
    // The 300 ms delay keeps the first share in flight while the flag is raised, as the wait below
    // polls every 10 ms.
    ThreadRig rig({{"result", {{"status", "share"}}}, {"delay_ms", 300}});
    rig.push(3);
    std::thread t(submit_thread, rig.args);
    ASSERT_TRUE(rig.wait_for_requests(1));
    raise_flag(*rig.args.stop);
    t.join();
    EXPECT_EQ(rig.bridge->requests().size(), 1u);  // the queued shares are not sent
    EXPECT_EQ(read(rig.args.stats->user.accepted), 1u);
    // Three were pushed and one was taken, so two remain.
    EXPECT_EQ(rig.args.queue->queue_len(), 2u);

    // Raised before the start: the thread ends at once.
    std::thread idle(submit_thread, rig.args);
    idle.join();
    EXPECT_EQ(rig.bridge->requests().size(), 1u);
}

// The real clock: the loop's waits end promptly once the stop flag is up.
TEST(GetworkLoop, StopEndsALongWaitPromptly) {
    ConsoleCapture console;
    // The bridge asks for a retry after 600000 ms, ten minutes, so a loop that slept through its
    // wait could not meet the 2 s bound at the end.
    auto bridge =
        FakeBridge::start({{"morvane_getBlockTemplate",
                            {testing::rpc_error(kRpcNoJob, "no job", json({{"retry_in_ms", 600000}}))}}});
    ASSERT_TRUE(bridge) << bridge.error().full();
    GetworkArgs args;
    args.clients.user = bridge_client_new((*bridge)->url(), "mzUser", "rig1", seconds(5), LANE_USER);
    args.registry = job_registry_new();
    args.stats = miner_stats_new();
    args.stop = stop_flag_new();
    args.queue = share_queue_new(4, args.stats);
    args.meter = hashrate_meter_new(zeroed_counters({0}), false, 0);
    args.schedule = dev_fee_off(mono_now());

    raise_flag(*args.stop);
    // Runs on the test's own thread and returns only because the flag is already up.
    getwork_loop(args);  // the flag is tested before the first cycle
    EXPECT_TRUE((*bridge)->requests().empty());

    // The old flag stays raised, so a new one is needed, and it must be set before the thread
    // copies args: both copies then point to the flag raised below.
    args.stop = stop_flag_new();
    std::thread t(getwork_thread, args);
    for (int i = 0; i < 500 && (*bridge)->requests().empty(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    // Exactly one request shows that the loop is in its long wait and not retrying at once.
    ASSERT_EQ((*bridge)->requests().size(), 1u);
    auto raised = mono_now();
    raise_flag(*args.stop);
    t.join();
    EXPECT_LT(mono_now() - raised, seconds(2));
}

}  // namespace
}  // namespace vt
