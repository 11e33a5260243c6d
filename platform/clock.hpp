#pragma once
// The monotonic clock every timer and age in the program is read from.

#include <chrono>
#include <cstdint>

namespace vt {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Millis = std::chrono::milliseconds;

// The longest duration the program takes from outside (options): 100 years. As a count of the
// monotonic clock's nanoseconds it still fits when added to any clock reading or to itself.
inline constexpr uint64_t kLongestDurationS = 3'155'760'000;
static_assert(2 * kLongestDurationS <
              static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::seconds>(MonoClock::duration::max()).count()));

inline MonoTime mono_now() {
    return MonoClock::now();
}

// Whole milliseconds from `from` to `to` (0 when `to` lies before `from`).
inline uint64_t millis_between(MonoTime from, MonoTime to) {
    if (to <= from)
        return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<Millis>(to - from).count());
}

// Seconds since 1970 of a wall-clock reading; 0 for one before 1970.
inline uint64_t unix_seconds_at(std::chrono::system_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
    return since.count() > 0 ? static_cast<uint64_t>(since.count()) : 0;
}

inline uint64_t unix_seconds() {
    return unix_seconds_at(std::chrono::system_clock::now());
}

}  // namespace vt
