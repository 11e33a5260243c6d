#pragma once
// What the bridge's job loop needs to report the rig's hash rate: the per-GPU nonce counters, a
// measuring window the loop restarts from time to time, and the rate announced on the command line
// for use until a measurement exists. The loop owns the estimate and the restart rule.

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/run_state.hpp"
#include "platform/clock.hpp"

namespace vt {

// The --hashrate-hint value counts from 1 hash per second up.
inline bool hashrate_hint_given(double hint) {
    return hint >= 1.0;
}

struct HashrateWindow {
    MonoTime start;
    uint64_t total_at_start = 0;  // the sum of the counters when the window started
};

class HashrateMeter {
  public:
    HashrateMeter(std::shared_ptr<const GpuCounters> counters, bool hint_given, double hint, MonoTime now);
    HashrateMeter(const HashrateMeter&) = delete;
    HashrateMeter& operator=(const HashrateMeter&) = delete;

    bool hint_given() const { return hint_given_; }
    double hint() const { return hint_; }
    const GpuCounters& counters() const { return *counters_; }

    // The rig's total so far: the counters read one by one, without the meter's lock.
    uint64_t counters_total() const;

    // Runs `f` on the window under the meter's lock; `f` may set a new start and total. Nothing else
    // may be locked inside `f`.
    template <typename F>
    decltype(auto) with_window(F&& f) {
        std::lock_guard g(lock_);
        return f(window_);
    }
    HashrateWindow window() const;

  private:
    const bool hint_given_;
    const double hint_;
    const std::shared_ptr<const GpuCounters> counters_;
    mutable std::mutex lock_;
    HashrateWindow window_;
};

// A meter whose window starts now with a total of 0, whatever the counters already hold.
std::shared_ptr<HashrateMeter> hashrate_meter_new(std::shared_ptr<const GpuCounters> counters,
                                                  bool hint_given, double hint);

}  // namespace vt
