#pragma once
// Console modes of the standard output and error streams, shaped after the Win32 console calls so that
// the console code can switch on escape-sequence processing the same way on every platform.

#include <cstdint>
#include <optional>

namespace vt {

enum class StdStream { output, error };

// The console-mode flag that makes the console interpret ANSI escape sequences.
inline constexpr uint32_t kEnableVirtualTerminalProcessing = 0x0004;

// The stream's console mode; empty when the stream is not a console (a file, a pipe).
std::optional<uint32_t> console_get_mode(StdStream stream);
// Sets the stream's console mode; false when the stream is not a console or refuses the mode.
bool console_set_mode(StdStream stream, uint32_t mode);

// Makes the console show the program's UTF-8 output as UTF-8 (the console's output code page on
// Windows); nothing to do where terminals take UTF-8 already. Called once at start.
void console_use_utf8();

}  // namespace vt
