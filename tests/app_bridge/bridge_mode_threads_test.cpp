#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge_mode.hpp"
#include "common/console.hpp"
#include "platform/thread_name.hpp"
#include "testing/fakebridge/fake_bridge.hpp"

namespace vt {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kTemplate = "morvane_getBlockTemplate";
constexpr const char* kSubmit = "morvane_submitWork";

// A thread under a name, joined by the test (a started thread is never dropped unjoined here).
struct TestThread {
    std::string name;
    std::thread thread;
};

Result<TestThread> start_test_thread(std::string name, std::move_only_function<void()> body) {
    TestThread t{name, {}};
    t.thread = std::thread([name, body = std::move(body)]() mutable {
        set_current_thread_name(name);
        body();
    });
    return t;
}

// Keeps the console quiet and colourless while a test runs.
struct QuietConsole {
    std::mutex lock;
    std::string out;
    QuietConsole() {
        console_testing::reset_color_switch();
        set_colors_enabled(false);
        console_testing::set_sink([this](std::string_view s) {
            std::lock_guard g(lock);
            out += s;
        });
    }
    ~QuietConsole() { console_testing::set_sink({}); }
    std::string text() {
        std::lock_guard g(lock);
        return out;
    }
};

json bridge_template() {
    return {
        {"nonce_prefix", "01020304"},
        {"share_target", "0000ffff" + std::string(120, 'f')},
        {"block_target", "00000000ff" + std::string(118, 'f')},
        {"job_id", "tpl-7"},
        {"mining_hash", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
        {"height", 42},
    };
}

template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return pred();
}

TEST(BridgeModeThreads, FetchPublishSubmitAndShutDown) {
    QuietConsole console;
    // The first template at once, then the same one held like a long poll.
    auto bridge = testing::FakeBridge::start({
        {kTemplate,
         {testing::rpc_result(bridge_template()), {{"result", bridge_template()}, {"delay_ms", 200}}}},
        {kSubmit, {testing::rpc_result({{"status", "share"}, {"share_difficulty", 2048}})}},
    });
    ASSERT_TRUE(bridge) << bridge.error().full();

    Cli cli;
    cli.pool = (*bridge)->url();
    cli.address = "mzUser";
    cli.wait_ms = 1000;
    cli.submit_threads = 2;
    auto mode = settle_bridge_mode(cli, "rig1", std::string("mzDev"), {"mzUser", "GPU0", "auto"}, mono_now());
    ASSERT_TRUE(mode) << mode.error().full();

    BridgeShared shared;
    shared.stats = miner_stats_new();
    shared.registry = job_registry_new();
    shared.queue = share_queue_new(16, shared.stats);
    shared.stop = stop_flag_new();
    shared.meter = hashrate_meter_new(zeroed_counters({0}), false, 0);

    auto threads = start_bridge_threads(*mode, shared, start_test_thread);
    ASSERT_TRUE(threads) << threads.error().full();
    ASSERT_EQ(threads->submitters.size(), 2u);

    // The template is fetched with the user's client and published.
    ASSERT_TRUE(eventually([&] { return shared.registry->current_job().job != nullptr; }));
    const JobHandle job = shared.registry->current_job().job;
    EXPECT_EQ(job->key, "tpl-7");
    EXPECT_EQ(job->lane, LANE_USER);
    EXPECT_EQ(job->height, std::optional<uint64_t>(42));
    const json first = (*bridge)->calls(kTemplate).at(0);
    EXPECT_EQ(first["params"]["address"], "mzUser");
    EXPECT_EQ(first["params"]["worker"], "rig1");
    EXPECT_EQ(first["params"]["wait_ms"], 1000);

    // A user share of the current job and a dev-fee block candidate go out through their lanes'
    // submitter clients.
    ShareCandidate user_share;
    user_share.found_at = mono_now();
    user_share.job = job;
    user_share.nonce[0] = 1;
    user_share.gpu = 3;
    shared.queue->push_candidate(user_share, job_key_current(shared.registry));
    auto dev_job = std::make_shared<MiningJob>(*job);
    dev_job->key = "tpl-dev";
    dev_job->lane = LANE_DEV;
    ShareCandidate dev_share = user_share;
    dev_share.job = dev_job;
    dev_share.nonce[0] = 2;
    dev_share.block_candidate = true;  // never dropped as stale, whatever the registry holds
    shared.queue->push_candidate(dev_share, job_key_current(shared.registry));

    ASSERT_TRUE(eventually([&] { return (*bridge)->calls(kSubmit).size() >= 2; }));
    ASSERT_TRUE(eventually(
        [&] { return read(shared.stats->user.accepted) == 1 && read(shared.stats->dev.accepted) == 1; }));
    std::vector<std::pair<std::string, std::string>> senders;
    for (const json& call : (*bridge)->calls(kSubmit)) {
        senders.emplace_back(call["params"]["job_id"], call["params"]["address"].get<std::string>() + "/" +
                                                           call["params"]["worker"].get<std::string>());
        EXPECT_EQ(call["id"], 1) << "the submitters' clients are not the job loop's";
    }
    std::sort(senders.begin(), senders.end());
    EXPECT_EQ(senders, (std::vector<std::pair<std::string, std::string>>{{"tpl-7", "mzUser/rig1"},
                                                                         {"tpl-dev", "mzDev/dev"}}));
    EXPECT_NE(console.text().find("[GPU3] share ACCEPTED job tpl-7"), std::string::npos);

    // Shutdown as the run loop does it: stop, close the queue, join the submitters.
    const MonoTime stopping = mono_now();
    raise_flag(*shared.stop);
    shared.queue->close_queue();
    for (auto& t : threads->submitters)
        t.thread.join();
    EXPECT_LT(mono_now() - stopping, seconds(5));
    // The program leaves "getwork" running; the test waits for it so that nothing outlives the test.
    threads->getwork.thread.join();
    EXPECT_EQ(threads->getwork.name, "getwork");
}

}  // namespace
}  // namespace vt
