#pragma once
// Operating-system services. The POSIX implementation is in os_posix.cpp; the program targets Windows,
// where the same calls map onto the Win32 console, environment and random-number services.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vt {

// Environment. A variable that is set to the empty text is present.
std::optional<std::string> env_get(const std::string& name);
bool env_present(const std::string& name);
void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);

// Whether the standard output / the standard error stream is a terminal.
bool stdout_is_terminal();
bool stderr_is_terminal();

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
};
// Local time of day.
TimeOfDay local_time_of_day();

// Fills the buffer with random bytes from the operating system; its failure is the caller's to handle
// (there is no safe fallback).
Result<void> os_random_bytes(std::span<uint8_t> out);

}  // namespace vt
