/*
 * Runs the main thread while the other threads mine, and ends the run in order. run_loop wakes
 * every 100 ms, has report print a statistics line once per interval, and hands over to shut_down
 * when the quit or the stop flag is up. The figures are read from counters shared with the other
 * threads; report also keeps the previous hash counts, from which it derives rates. Shutdown
 * follows the flow of the shares: workers first, then the queue, the submitters and the pool
 * thread, and last the summary, so that it counts finished work.
 */
#include "app/run_loop.hpp"

#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/console.hpp"
#include "core/job.hpp"
#include "gpu_host/gpu_host.h"
#include "platform/clock.hpp"
#include "platform/numfmt.hpp"
#include "platform/thread_name.hpp"

namespace vt {

// The mark is shared between the object and the thread, so the thread can still set it after the
// NamedThread was moved, detached or destroyed. `body` must not let an exception escape, since
// std::thread would then terminate the process.
Result<NamedThread> start_named_thread(std::string name, std::move_only_function<void()> body) {
    NamedThread t;
    t.done_ = std::make_shared<std::atomic<bool>>(false);
    try {
        t.thread_ = std::thread([name = std::move(name), body = std::move(body), done = t.done_]() mutable {
            set_current_thread_name(name);
            body();
            // Release pairs with the acquire load in finished(): whoever sees the mark also sees
            // what `body` wrote.
            done->store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
    return t;
}

std::optional<PowerReading> read_power(int32_t device) {
    PowerReading r;
    if (mvn_nvml_read(static_cast<uint32_t>(device), &r.power_mw, &r.limit_mw, &r.sm_clock_mhz) != 0)
        return std::nullopt;
    return r;
}

// The leading space lets the text follow the clock figure directly; 873 gives " busy 87.3%".
std::string busy_text(uint64_t busy_permille) {
    if (busy_permille == 0)
        return {};
    return fmt::format(" busy {}%", fmt_fixed(static_cast<double>(busy_permille) / 10.0, 1));
}

std::string gpu_stats_part(int32_t device, double rate_mhs, uint64_t busy_permille,
                           const std::optional<PowerReading>& power) {
    const std::string busy = busy_text(busy_permille);
    if (power) {
        const double watts = power->power_mw / 1000.0;
        // A reading of 0 W falls through to the short form, which also keeps the division below
        // off zero. 250000 mW at 500 MH/s shows as 250 W and 2.00 MH/s/W.
        if (watts > 0)
            return fmt::format("GPU{} {} [{} W {} MH/s/W {} MHz{}]", device, fmt_fixed(rate_mhs, 1),
                               fmt_fixed(watts, 0), fmt_fixed(rate_mhs / watts, 2), power->sm_clock_mhz,
                               busy);
    }
    if (busy.empty())
        return fmt::format("GPU{} {}", device, fmt_fixed(rate_mhs, 1));
    return fmt::format("GPU{} {} [{}]", device, fmt_fixed(rate_mhs, 1), busy.substr(1));
}

namespace {

// Painted in `colour` when above 0, grey otherwise.
std::string alert_figure(uint64_t value, std::string_view colour) {
    return paint(fmt::format("{}", value), value > 0 ? colour : color::grey);
}

std::string rate_text(double mhs) {
    return paint_bold(fmt::format("{} MH/s", fmt_fixed(mhs, 1)), color::cream);
}

double seconds_between(MonoTime from, MonoTime to) {
    return std::chrono::duration<double>(to - from).count();
}

uint64_t whole_seconds_between(MonoTime from, MonoTime to) {
    return millis_between(from, to) / 1000;
}

}  // namespace

std::string stats_line(const StatsFigures& f, const MinerStats& s) {
    return fmt::format(
        "[stats] {} ({}) | accepted {} rejected {} stale {} duplicates {} (dedup {}) abandoned {} (queue "
        "full "
        "{}) | queue {} | blocks {} (late {}) | job {} | GPU≠host {} | net err {} | {} s",
        rate_text(f.total_mhs), fmt::join(f.gpu_parts, ", "),
        paint(fmt::format("{}", read(s.user.accepted)), color::green),
        alert_figure(read(s.user.rejected), color::red), alert_figure(read(s.user.stale), color::red),
        alert_figure(read(s.user.duplicates), color::orange), read(s.dedup), read(s.abandoned),
        read(s.queue_full), f.queue_len, alert_figure(read(s.user.blocks), color::hot), read(s.user.late),
        f.job ? *f.job : std::string("NONE"), read(s.gpu_mismatch), read(s.net_errors), f.seconds);
}

std::string summary_line(uint64_t total_hashes, double elapsed_seconds, const MinerStats& s) {
    // Hashes per second scaled to MH/s: 3,000,000,000 hashes in 60 s give 50.0. The lower bound
    // keeps a run of zero length from dividing by zero.
    const double average = static_cast<double>(total_hashes) / std::max(elapsed_seconds, 1e-9) / 1e6;
    return fmt::format(
        "summary: {} hashes in {} s ({} avg) | accepted {} rejected {} stale {} duplicates {} (dedup {}) "
        "abandoned {} (queue full {}) | blocks {} | GPU≠host {}",
        total_hashes, static_cast<uint64_t>(std::floor(std::max(elapsed_seconds, 0.0))), rate_text(average),
        read(s.user.accepted), read(s.user.rejected), read(s.user.stale), read(s.user.duplicates),
        read(s.dedup), read(s.abandoned), read(s.queue_full), read(s.user.blocks), read(s.gpu_mismatch));
}

namespace {

// `previous` holds one count per slot of run.gpus and is updated here, so each rate covers only
// the time since the last report: 250,000,000 new hashes in 10 s are 25.0 MH/s.
void report(const RunContext& run, MonoTime start, MonoTime last, std::vector<uint64_t>& previous) {
    const MonoTime now = mono_now();
    const double dt = seconds_between(last, now);
    StatsFigures f;
    for (size_t slot = 0; slot < run.gpus.size(); ++slot) {
        const uint64_t count = read((*run.hash_counters)[slot]);
        const double rate = static_cast<double>(count - previous[slot]) / dt / 1e6;
        previous[slot] = count;
        f.total_mhs += rate;
        f.gpu_parts.push_back(
            gpu_stats_part(run.gpus[slot], rate, read((*run.busy)[slot]), run.power(run.gpus[slot])));
    }
    f.queue_len = run.queue->queue_len();
    if (JobSnapshot snap = run.registry->current_job(); snap.job)
        f.job = job_label(snap.job);
    f.seconds = whole_seconds_between(start, now);
    log_line(stats_line(f, *run.stats));
}

void announce_shutdown() {
    log_line("shutdown requested — finishing current batches…");
}

bool shut_down(const RunContext& run, RunThreads& threads, MonoTime start) {
    announce_shutdown();
    // The loop may have ended on the quit flag alone; the workers are given the stop flag, so it
    // must be up before they are joined.
    raise_flag(*run.stop);
    // Every worker has ended before the queue closes, so none pushes into a closed queue.
    for (NamedThread& worker : threads.gpu_workers)
        worker.join();
    run.queue->close_queue();
    for (NamedThread& submitter : threads.submitters)
        submitter.join();
    bool left_running = false;
    // In bridge mode no pool thread was started, and the wait is skipped.
    if (threads.pool.started()) {
        const MonoTime waiting_since = mono_now();
        // std::thread has no join with a time limit, so the mark is polled every 50 ms until the
        // grace time is over.
        while (!threads.pool.finished() &&
               millis_between(waiting_since, mono_now()) < static_cast<uint64_t>(run.pool_grace.count()))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Asked again because the thread may have finished just as the time ran out.
        left_running = !threads.pool.finished();
        if (left_running)
            threads.pool.detach();
        else
            threads.pool.join();
    }

    // Summed after the workers were joined, so the counts no longer move.
    uint64_t total = 0;
    for (const Counter& c : *run.hash_counters)
        total += read(c);
    log_line(summary_line(total, seconds_between(start, mono_now()), *run.stats));
    return left_running;
}

}  // namespace

bool run_loop(const RunContext& run, RunThreads threads) {
    const MonoTime start = mono_now();
    MonoTime last = start;
    std::vector<uint64_t> previous(run.gpus.size(), 0);
    const uint64_t interval = std::max<uint64_t>(run.stats_every, 1);

    // With quit already raised, the loop is skipped but the started threads still get the full
    // shutdown.
    if (!flag_up(*run.quit)) {
        while (!flag_up(*run.stop)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Elapsed time is cut to whole seconds: with an interval of 10, 9.9 s counts as 9 and
            // the report waits for a later wake-up.
            if (whole_seconds_between(last, mono_now()) >= interval) {
                report(run, start, last, previous);
                last = mono_now();
            }
            if (flag_up(*run.quit))
                break;
        }
    }
    return shut_down(run, threads, start);
}

void shut_down_before_start() {
    announce_shutdown();
    const MinerStats nothing;
    log_line(summary_line(0, 0.0, nothing));
}

}  // namespace vt
