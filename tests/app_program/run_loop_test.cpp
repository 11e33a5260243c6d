#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/run_loop.hpp"
#include "common/console.hpp"
#include "core/job.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

// A run with its shared state, a local quit flag and the console captured line by line.
class RunLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        console_testing::reset_color_switch();
        set_colors_enabled(false);
        console_testing::set_sink([this](std::string_view s) {
            std::lock_guard g(lock);
            if (s.find("[stats]") != std::string_view::npos)
                ++reports;
            lines.emplace_back(s);
        });
        run.gpus = {0, 3};
        run.registry = job_registry_new();
        run.stats = miner_stats_new();
        run.stop = stop_flag_new();
        run.hash_counters = zeroed_counters({0, 3});
        run.busy = zeroed_counters({0, 3});
        run.queue = share_queue_new(8, run.stats);
        run.stats_every = 0;
        run.quit = &quit;
        run.power = [](int32_t device) -> std::optional<PowerReading> {
            if (device == 0)
                return PowerReading{150000, 250000, 2520};
            return std::nullopt;
        };
    }
    void TearDown() override {
        console_testing::set_sink({});
        console_testing::reset_color_switch();
    }
    std::vector<std::string> captured() {
        std::lock_guard g(lock);
        return lines;
    }
    void record(std::string event) {
        std::lock_guard g(lock);
        events.push_back(std::move(event));
    }

    RunContext run;
    StopFlag quit{false};
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> events;
    std::atomic<int> reports{0};
};

TEST_F(RunLoop, QuitBeforeTheFirstTurnShutsDownInOrderWithoutAReport) {
    raise_flag(quit);
    RunThreads threads;
    for (int i = 0; i < 2; ++i) {
        auto worker = start_named_thread("gpu" + std::to_string(i), [this, i] {
            while (!flag_up(*run.stop))
                std::this_thread::sleep_for(5ms);
            // The batch in flight: the queue must still be open.
            std::this_thread::sleep_for(100ms);
            bump((*run.hash_counters)[i], 1000);
            record(run.queue->queue_closed() ? "worker saw a closed queue" : "worker ended");
        });
        ASSERT_TRUE(worker);
        threads.gpu_workers.push_back(std::move(*worker));
    }
    auto pool = start_named_thread("y7pool", [this] {
        while (!run.queue->queue_closed())
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        record("pool ended");
    });
    ASSERT_TRUE(pool);
    threads.pool = std::move(*pool);

    run_loop(run, std::move(threads));

    EXPECT_TRUE(flag_up(*run.stop));
    EXPECT_TRUE(run.queue->queue_closed());
    EXPECT_EQ(events, (std::vector<std::string>{"worker ended", "worker ended", "pool ended"}));
    const auto out = captured();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "shutdown requested — finishing current batches…\n");
    EXPECT_TRUE(out[1].starts_with("summary: 2000 hashes in 0 s (")) << out[1];
    EXPECT_EQ(reports.load(), 0);
}

TEST_F(RunLoop, ReportsEachIntervalUntilAWorkerRaisesTheStopFlag) {
    MiningJob job;
    job.source = JOB_SOURCE_POOL;
    job.wire_job_id = 77;
    job.key = "y1-77-0";
    job.share_difficulty = "5";
    run.registry->publish_job(std::move(job));
    bump((*run.hash_counters)[0], 30'000'000);
    (*run.busy)[1].store(500);

    RunThreads threads;
    auto worker = start_named_thread("gpu0", [this] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (reports.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        raise_flag(*run.stop);
    });
    ASSERT_TRUE(worker);
    threads.gpu_workers.push_back(std::move(*worker));

    run_loop(run, std::move(threads));

    const auto out = captured();
    ASSERT_EQ(out.size(), 4u);
    // The first report carries the counter's whole move; the second sees none.
    EXPECT_TRUE(out[0].starts_with("[stats] ")) << out[0];
    EXPECT_EQ(out[0].find("[stats] 0.0 MH/s"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find(" W "), std::string::npos) << out[0];
    EXPECT_NE(out[0].find(" MH/s/W 2520 MHz]"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find(", GPU3 0.0 [busy 50.0%]) | accepted 0"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("| job 77 (y7) diff 5 |"), std::string::npos) << out[0];
    EXPECT_TRUE(out[0].ends_with(" s\n")) << out[0];
    EXPECT_TRUE(
        out[1].starts_with("[stats] 0.0 MH/s (GPU0 0.0 [150 W 0.00 MH/s/W 2520 MHz], GPU3 0.0 [busy 50.0%])"))
        << out[1];
    EXPECT_EQ(out[2], "shutdown requested — finishing current batches…\n");
    EXPECT_TRUE(out[3].starts_with("summary: 30000000 hashes in ")) << out[3];
}

TEST_F(RunLoop, APoolThreadThatDoesNotEndIsLeftRunning) {
    run.pool_grace = 300ms;
    raise_flag(*run.stop);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    RunThreads threads;
    auto pool = start_named_thread("y7pool", [release, ended] {
        while (!release->load())
            std::this_thread::sleep_for(5ms);
        ended->store(true);
    });
    ASSERT_TRUE(pool);
    threads.pool = std::move(*pool);

    const auto began = std::chrono::steady_clock::now();
    run_loop(run, std::move(threads));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_FALSE(ended->load());
    EXPECT_TRUE(captured().back().starts_with("summary: ")) << captured().back();

    release->store(true);
    while (!ended->load())
        std::this_thread::sleep_for(5ms);
}

TEST(NamedThread, CarriesItsNameAndTellsWhenItHasFinished) {
#ifdef _WIN32
    // The description as process tools read it (kernel32 has it; mingw-w64's headers do not).
    auto read_name = [] {
        using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
        PWSTR wide = nullptr;
        std::string name;
        if (get && SUCCEEDED(get(::GetCurrentThread(), &wide)) && wide) {
            for (const wchar_t* c = wide; *c; ++c)
                name += static_cast<char>(*c);  // the names here are ASCII
            ::LocalFree(wide);
        }
        return name;
    };
#else
    auto read_name = [] {
        std::ifstream comm("/proc/thread-self/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    };
#endif
    std::string seen;
    std::string seen_long;
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto t = start_named_thread("gpu12", [&, release] {
        seen = read_name();
        while (!release->load())
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->started());
    EXPECT_FALSE(t->finished());
    release->store(true);
    while (!t->finished())
        std::this_thread::sleep_for(1ms);
    t->join();
    EXPECT_EQ(seen, "gpu12");

    // Linux keeps 15 bytes of a name; Windows the whole of it.
    auto long_name = start_named_thread("a-very-long-thread-name", [&] { seen_long = read_name(); });
    ASSERT_TRUE(long_name);
    long_name->join();
#ifdef _WIN32
    EXPECT_EQ(seen_long, "a-very-long-thread-name");
#else
    EXPECT_EQ(seen_long, "a-very-long-thr");
#endif
}

}  // namespace
}  // namespace vt
