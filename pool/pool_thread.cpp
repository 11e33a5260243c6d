#include "pool/pool_thread.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/console.hpp"
#include "platform/thread_name.hpp"
#include "pool/quic/wakeup.hpp"
#include "pool/session.hpp"

namespace vt {

namespace {

using namespace std::chrono_literals;
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kSchedulerTick = 100ms;
constexpr auto kDevLead = std::chrono::seconds(5);
constexpr auto kDevRetry = std::chrono::seconds(2);
constexpr auto kWaitStep = 100ms;

asio::awaitable<void> sleep_for(MonoClock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(as_tuple_awaitable);
}

// A spawned task's end, for whoever must wait for it on the same runtime.
struct TaskEnd {
    explicit TaskEnd(const asio::any_io_executor& ex) : wake(ex) {}
    bool done = false;
    quic::Wakeup wake;
};

// Spawns `task`; an exception escaping it is a fault of the pool side, so it stops the run.
std::shared_ptr<TaskEnd> spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task,
                                    std::shared_ptr<StopFlag> stop, std::string_view what) {
    auto end = std::make_shared<TaskEnd>(ex);
    asio::co_spawn(ex, std::move(task), [end, stop, what = std::string(what)](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& err) {
                log_line(paint_bold(fmt::format("[pool] y7: {}: {}", what, err.what()), color::red));
            }
            raise_flag(*stop);
        }
        end->done = true;
        end->wake.notify();
    });
    return end;
}

asio::awaitable<void> wait_end(TaskEnd& end) {
    while (!end.done)
        co_await end.wake.wait();
}

asio::awaitable<void> dev_fee_session_loop(SessionSettings dev, std::shared_ptr<PoolSessionContext> ctx,
                                           std::shared_ptr<LoopFlag> dev_stop) {
    auto job_seen = loop_flag_new(true);
    bool error_printed = false;
    const auto told_to_stop = [&] { return dev_stop->load() || flag_up(*ctx->stop); };
    for (;;) {
        const uint64_t id = next_session_id(*ctx);
        Result<void> r = co_await run_pool_session(id, dev_stop, dev, ctx, job_seen);
        y7_withdraw_job(*ctx->lane_jobs, LANE_DEV, id);
        if (told_to_stop())
            co_return;
        if (!r && !error_printed) {
            error_printed = true;
            log_line(paint(fmt::format("[pool] dev fee session: {}", r.error().full()), color::grey));
        }
        const MonoTime start = mono_now();
        while (mono_now() - start < kDevRetry) {
            if (told_to_stop())
                co_return;
            co_await sleep_for(kWaitStep);
        }
    }
}

asio::awaitable<void> dev_fee_scheduler(SessionSettings dev, DevFeeHandle schedule,
                                        std::shared_ptr<PoolSessionContext> ctx) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    struct DevLoop {
        std::shared_ptr<LoopFlag> dev_stop;
        std::shared_ptr<TaskEnd> end;
    };
    std::optional<DevLoop> loop;
    asio::steady_timer timer(ex);
    MonoTime next = mono_now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(as_tuple_awaitable);
        next += kSchedulerTick;
        if (next <= mono_now())
            next = mono_now() + kSchedulerTick;

        if (flag_up(*ctx->stop)) {
            if (loop && !loop->end->done) {
                loop->dev_stop->store(true);
                co_await wait_end(*loop->end);
            }
            co_return;
        }
        const MonoTime now = mono_now();
        const bool in_dev = dev_fee_tick(*schedule, now);
        bool want = in_dev;
        if (!in_dev) {
            const auto left = time_to_switch(*schedule, now);
            want = left && *left <= kDevLead;
        }
        if (loop && loop->end->done)
            loop.reset();
        if (want) {
            if (!loop) {
                auto dev_stop = loop_flag_new(false);
                loop = DevLoop{dev_stop, spawn_task(ex, dev_fee_session_loop(dev, ctx, dev_stop), ctx->stop,
                                                    "dev fee loop")};
            }
            y7_switch_session(*ctx->lane_jobs, in_dev ? LANE_DEV : LANE_USER);
        } else {
            y7_switch_session(*ctx->lane_jobs, LANE_USER);
            if (loop) {
                loop->dev_stop->store(true);
                loop.reset();
            }
        }
    }
}

asio::awaitable<void> pool_session_loop(SessionSettings user, std::optional<SessionSettings> dev,
                                        DevFeeHandle schedule, std::shared_ptr<PoolSessionContext> ctx,
                                        std::chrono::seconds reconnect_delay) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<TaskEnd> scheduler;
    if (dev)
        scheduler = spawn_task(ex, dev_fee_scheduler(*dev, schedule, ctx), ctx->stop, "dev fee scheduler");
    auto job_seen = loop_flag_new(false);
    for (;;) {
        const uint64_t id = next_session_id(*ctx);
        Result<void> r = co_await run_pool_session(id, nullptr, user, ctx, job_seen);
        y7_withdraw_job(*ctx->lane_jobs, LANE_USER, id);
        // purge_expired counts what it removes as abandoned.
        ctx->queue->purge_expired(job_key_current(ctx->registry));
        if (flag_up(*ctx->stop))
            break;
        const std::string reason = r ? std::string("connection closed") : r.error().full();
        bump(ctx->stats->net_errors);
        log_line(paint(fmt::format("[pool] y7 connection ended: {} — GPUs paused, retry in {} s", reason,
                                   reconnect_delay.count()),
                       color::red));
        const MonoTime start = mono_now();
        while (mono_now() - start < reconnect_delay && !flag_up(*ctx->stop))
            co_await sleep_for(kWaitStep);
        if (flag_up(*ctx->stop))
            break;
    }
    if (scheduler)
        co_await wait_end(*scheduler);
}

// Joined before the pool thread returns: the relay ends once the queue is closed and empty, which the
// shutdown does before it waits for this thread, and nothing of the process may be torn down under it.
class RelayThread {
  public:
    RelayThread(const PoolThreadArgs& args, const std::shared_ptr<SessionSenders>& senders) {
        try {
            thread_ =
                std::thread([queue = args.queue, registry = args.registry, senders, stats = args.stats] {
                    set_current_thread_name("y7relay");
                    share_relay_thread(queue, registry, senders, stats);
                });
        } catch (const std::exception& e) {
            // Without a relay no share reaches the pool: say so, and keep the sessions (and their jobs).
            log_line(paint_bold(fmt::format("[pool] y7relay: cannot start the share relay: {}", e.what()),
                                color::red));
        }
    }
    RelayThread(const RelayThread&) = delete;
    RelayThread& operator=(const RelayThread&) = delete;
    ~RelayThread() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::thread thread_;
};

}  // namespace

void y7_withdraw_job(LaneJobs& lanes, uint8_t lane, uint64_t session_id) {
    lanes.locked([&](LaneJobs::State& st, JobRegistry& registry) {
        std::optional<MiningJob>& slot = st.slots[lane];
        if (!slot || slot->source != JOB_SOURCE_POOL || slot->session_id != session_id)
            return;
        const MiningJob job = std::move(*slot);
        slot.reset();
        if (lane != st.active_lane) {
            registry.mark_job_finished(job.key);
        } else if (lane == LANE_DEV && st.slots[LANE_USER]) {
            st.active_lane = LANE_USER;
            registry.publish_job(mining_job_clone(*st.slots[LANE_USER]));
        } else {
            registry.job_done(job.key);
        }
    });
}

void y7_switch_session(LaneJobs& lanes, uint8_t lane) {
    lanes.locked([&](LaneJobs::State& st, JobRegistry& registry) {
        if (lane == st.active_lane || !st.slots[lane])
            return;
        st.active_lane = lane;
        registry.publish_job(mining_job_clone(*st.slots[lane]));
    });
}

void pool_runtime_thread(PoolThreadArgs args) {
    auto senders = std::make_shared<SessionSenders>();
    const RelayThread relay(args, senders);

    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
        // Asio builds its reactor (its timer thread on Windows) at the first timer, and a failure there
        // is a runtime that cannot be built: have it happen here.
        asio::steady_timer probe(*io);
    } catch (const std::exception& e) {
        log_line(paint_bold(fmt::format("[pool] y7: async runtime: {}", e.what()), color::red));
        raise_flag(*args.stop);
        return;
    }

    auto ctx = pool_session_context_new(args.registry, args.stats, args.queue, senders, args.stop,
                                        args.in_flight_limit);
    ctx->write_limit = args.write_limit;
    const PoolSettings& s = args.settings;
    SessionSettings user{s.address, s.cert_pin, s.token, s.account, 0};
    std::optional<SessionSettings> dev;
    if (s.dev && args.schedule && !args.schedule->is_off())
        dev = SessionSettings{s.dev->address, s.dev->cert_pin, s.dev->token, s.dev->account, 1};

    auto end = spawn_task(io->get_executor(),
                          pool_session_loop(std::move(user), std::move(dev), args.schedule, ctx,
                                            std::max(args.reconnect_delay, std::chrono::seconds(1))),
                          args.stop, "session loop");
    while (!end->done && !io->stopped())
        io->run_one();
    // Whatever is still pending (a dev-fee loop told to stop, a session's reader) goes with the runtime.
}

}  // namespace vt
