#include "common/console.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/console_mode.hpp"
#include "platform/text.hpp"

namespace vt {
namespace {

// ---- colour switch: decided once, then a plain load ----

enum : int { kUndecided = 0, kOff = 1, kOn = 2 };
std::atomic<int> color_state{kUndecided};
std::mutex color_decision;

bool automatic_color_rule() {
    if (env_present("NO_COLOR"))
        return false;
    if (!stdout_is_terminal())
        return false;
    return enable_vt_mode();
}

// ---- the one writer of the standard output, and the clock ----

// The test seams. The sink is guarded by the output lock itself, so a write never copies it.
struct Seams {
    std::mutex output_lock;
    std::function<void(std::string_view)> sink;
    std::mutex clock_lock;
    std::function<TimeOfDay()> clock;
};
Seams& seams() {
    static Seams s;
    return s;
}

void write_out(std::string_view bytes) {
    Seams& s = seams();
    std::lock_guard g(s.output_lock);
    if (s.sink) {
        s.sink(bytes);
        return;
    }
    // A broken standard output is not the callers' concern: nothing is reported.
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

TimeOfDay time_of_day() {
    std::function<TimeOfDay()> clock;
    {
        std::lock_guard g(seams().clock_lock);
        clock = seams().clock;
    }
    return clock ? clock() : local_time_of_day();
}

// ---- highlighting ----

bool contains(std::string_view s, std::string_view what) {
    return s.find(what) != std::string_view::npos;
}

std::string_view tag_colour(std::string_view tag, bool& bold) {
    bold = false;
    if (tag == "[pool]")
        return color::dim;
    if (tag == "[tune]")
        return color::orange;
    bold = true;
    return tag == "[stats]" ? color::hot : color::orange;
}

std::string tagged_body(std::string_view line, size_t close) {
    std::string_view tag = line.substr(0, close + 1);
    std::string_view rest = line.substr(close + 1);
    bool bold = false;
    std::string_view colour = tag_colour(tag, bold);
    std::string body = paint_styled(tag, colour, bold);
    if (contains(rest, "\x1b")) {
        body += rest;
    } else if (size_t sep = rest.rfind(" : "); sep != std::string_view::npos) {
        body += paint_styled(rest.substr(0, sep + 3), color::grey, false);
        body += paint_styled(rest.substr(sep + 3), color::cream, true);
    } else {
        body += paint_styled(rest, color::grey, false);
    }
    return body;
}

std::string highlight(std::string_view line) {
    if (line.front() == '\x1b')
        return std::string(line);

    std::string lower = ascii_lower(line);
    if (contains(lower, "failed") || contains(lower, "mismatch") || contains(lower, "refusing") ||
        lower.starts_with("error"))
        return paint_styled(line, color::red, true);

    if (trim_start(line).starts_with("selftest OK") || line.starts_with("SELFTEST OK"))
        return paint_styled(line, color::green, true);

    if (line.starts_with("  [")) {
        size_t sep = line.find(" : ");
        if (sep == std::string_view::npos)
            sep = line.find(": ");
        if (sep != std::string_view::npos)
            return paint_styled(line.substr(0, sep), color::grey, false) +
                   paint_styled(line.substr(sep), color::green, false);
    }

    if (line.front() == '[') {
        if (size_t close = line.find(']', 1); close != std::string_view::npos)
            return tagged_body(line, close);
    }

    if (line.starts_with("GPU"))
        return paint_styled(line, color::cream, true);
    return paint_styled(line, color::grey, false);
}

// ---- banner ----

// VESK in block letters with a double-line shadow; every row has the same width.
constexpr std::array<std::string_view, 6> kLetters = {
    "██╗   ██╗███████╗███████╗██╗  ██╗", "██║   ██║██╔════╝██╔════╝██║ ██╔╝",
    "██║   ██║█████╗  ███████╗█████╔╝ ", "╚██╗ ██╔╝██╔══╝  ╚════██║██╔═██╗ ",
    " ╚████╔╝ ███████╗███████║██║  ██╗", "  ╚═══╝  ╚══════╝╚══════╝╚═╝  ╚═╝",
};

size_t code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

bool enable_vt_mode() {
    auto enable = [](StdStream s) {
        std::optional<uint32_t> mode = console_get_mode(s);
        if (!mode)
            return true;  // not a console: nothing to turn on
        return console_set_mode(s, *mode | kEnableVirtualTerminalProcessing);
    };
    bool out_done = enable(StdStream::output);
    bool err_done = enable(StdStream::error);
    return out_done && err_done;
}

bool colors_enabled() {
    int state = color_state.load(std::memory_order_acquire);
    if (state == kUndecided) {
        std::lock_guard g(color_decision);
        state = color_state.load(std::memory_order_relaxed);
        if (state == kUndecided) {
            state = automatic_color_rule() ? kOn : kOff;
            color_state.store(state, std::memory_order_release);
        }
    }
    return state == kOn;
}

void set_colors_enabled(bool on) {
    std::lock_guard g(color_decision);
    if (color_state.load(std::memory_order_relaxed) == kUndecided)
        color_state.store(on ? kOn : kOff, std::memory_order_release);
}

std::string paint(std::string_view text, std::string_view colour) {
    if (colour.empty() || !colors_enabled())
        return std::string(text);
    return paint_styled(text, colour, false);
}

std::string paint_bold(std::string_view text, std::string_view colour) {
    if (colour.empty() || !colors_enabled())
        return std::string(text);
    return paint_styled(text, colour, true);
}

std::string paint_styled(std::string_view text, std::string_view colour, bool bold) {
    std::string out;
    out.reserve(text.size() + colour.size() + color::bold.size() + color::reset.size());
    if (bold)
        out += color::bold;
    out += colour;
    out += text;
    out += color::reset;
    return out;
}

void log_line(std::string_view message) {
    if (!colors_enabled()) {
        std::string whole(message);
        whole += '\n';
        write_out(whole);
        return;
    }
    TimeOfDay t = time_of_day();
    std::string stamp =
        paint_styled(fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second), color::dim, false);

    size_t start = 0;
    while (true) {
        size_t end = message.find('\n', start);
        std::string_view line = message.substr(start, end == std::string_view::npos ? end : end - start);
        if (is_blank(line)) {
            write_out("\n");
        } else {
            std::string out = stamp;
            out += ' ';
            out += highlight(line);
            out += '\n';
            write_out(out);
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
}

void block_found_banner(std::string_view text) {
    std::string painted = paint_bold(fmt::format("  ★  BLOCK FOUND  ★  {}", text), color::hot);
    write_out("\n" + painted + "\n\n");
}

std::string shorten_middle(std::string_view text) {
    if (text.size() <= 20)
        return std::string(text);
    size_t head = 10;
    while (head > 0 && is_continuation(static_cast<unsigned char>(text[head])))
        --head;
    size_t tail = text.size() - 8;
    while (tail < text.size() && is_continuation(static_cast<unsigned char>(text[tail])))
        ++tail;
    std::string out(text.substr(0, head));
    out += "…";
    out += text.substr(tail);
    return out;
}

void print_banner(std::string_view title, std::string_view version_line, const BannerRows& rows) {
    write_out("\n");
    for (size_t i = 0; i < kLetters.size(); ++i) {
        std::string row = "  " + paint_bold(kLetters[i], color::hot);
        if (i == 1)
            row += "   " + paint_bold("Vesk Talon Y7", color::cream);
        else if (i == 2)
            row += "   " + paint(title, color::cream);
        else if (i == 3)
            row += "   " + paint(version_line, color::grey);
        row += '\n';
        write_out(row);
    }
    write_out("\n");
    for (const auto& [label, value] : rows) {
        std::string padded = label;
        padded.append(12 - std::min<size_t>(12, code_points(label)), ' ');
        write_out("  " + paint(padded, color::grey) + paint(value, color::cream) + "\n");
    }
    write_out("\n");
}

namespace console_testing {

void set_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard g(seams().output_lock);
    seams().sink = std::move(sink);
}

void set_clock(std::function<TimeOfDay()> clock) {
    std::lock_guard g(seams().clock_lock);
    seams().clock = std::move(clock);
}

void reset_color_switch() {
    std::lock_guard g(color_decision);
    color_state.store(kUndecided, std::memory_order_release);
}

}  // namespace console_testing

}  // namespace vt
