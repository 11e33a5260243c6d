#pragma once
// Everything human-readable on the standard output: log lines with time stamps and highlighting,
// coloured fragments, the found-block announcement and the start banner. One process-wide colour
// switch turns every escape code and every time stamp on or off.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os.hpp"

namespace vt {

// 24-bit foreground colours as escape texts; an empty colour text means no colour.
namespace color {
inline constexpr std::string_view red = "\x1b[38;2;214;62;0m";
inline constexpr std::string_view orange = "\x1b[38;2;255;122;56m";
inline constexpr std::string_view green = "\x1b[38;2;95;208;126m";
inline constexpr std::string_view grey = "\x1b[38;2;163;157;144m";
inline constexpr std::string_view dim = "\x1b[38;2;112;107;95m";
inline constexpr std::string_view cream = "\x1b[38;2;237;232;219m";
inline constexpr std::string_view hot = "\x1b[38;2;255;77;0m";
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view reset = "\x1b[0m";
}  // namespace color

// Turns on escape-sequence processing on the standard output and then the standard error stream; a
// stream that is not a console counts as done. True when both are done.
bool enable_vt_mode();

// The colour switch. Reading it while undecided decides it by the automatic rule ("NO_COLOR" present
// or the standard output not a terminal: off; else the result of enable_vt_mode). Setting it takes
// effect only while it is still undecided.
bool colors_enabled();
void set_colors_enabled(bool on);

// Colour, text, reset when colours are on and the colour is not empty; the text unchanged otherwise.
std::string paint(std::string_view text, std::string_view colour);
// Like paint, with the bold attribute before the colour.
std::string paint_bold(std::string_view text, std::string_view colour);
// Always painted, whatever the switch says; for callers that have consulted it already.
std::string paint_styled(std::string_view text, std::string_view colour, bool bold);

// Writes one message (possibly several lines) on the standard output; with colours on, every
// non-blank line gets the time stamp and is highlighted by its content.
void log_line(std::string_view message);

// The found-block announcement, bold hot between two empty lines.
void block_found_banner(std::string_view text);

// At most 20 bytes stay as they are; a longer text keeps its first 10 and last 8 bytes around "…".
// A cut never splits a UTF-8 character: the kept ends shrink to whole characters instead.
std::string shorten_middle(std::string_view text);

// The start banner: the block letters with the product name, title and version line beside them,
// then one row per (label, value) pair.
using BannerRows = std::array<std::pair<std::string, std::string>, 5>;
void print_banner(std::string_view title, std::string_view version_line, const BannerRows& rows);

// Test seams only: where output goes, where the time of day comes from, and a way to undecide the
// colour switch so that one test program can exercise both settings. An empty function restores the
// real standard output / clock. Never used by the program itself.
namespace console_testing {
void set_sink(std::function<void(std::string_view)> sink);
void set_clock(std::function<TimeOfDay()> clock);
void reset_color_switch();
}  // namespace console_testing

}  // namespace vt
