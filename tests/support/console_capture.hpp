#pragma once
// Collects everything the console writes while it lives, colours off unless asked for (with colours
// off there are no time stamps either), for a test to read and wait on.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"

namespace vt::test {

class ConsoleCapture {
  public:
    explicit ConsoleCapture(bool colours = false) {
        console_testing::reset_color_switch();
        set_colors_enabled(colours);
        console_testing::set_sink([this](std::string_view bytes) {
            {
                std::lock_guard lock(mutex_);
                text_.append(bytes);
            }
            changed_.notify_all();
        });
    }
    ~ConsoleCapture() {
        console_testing::set_sink({});
        console_testing::reset_color_switch();
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

    // The finished lines, empty ones included.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string all = text();
        size_t start = 0;
        for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(all.substr(start, end - start));
        return out;
    }

    size_t count(std::string_view needle) const { return occurrences(text(), needle); }

    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }

    // Waits until `needle` has been printed at least `times` times.
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20),
                  size_t times = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return occurrences(text_, needle) >= times; });
    }

  private:
    static size_t occurrences(const std::string& all, std::string_view needle) {
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
            ++n;
        return n;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
};

}  // namespace vt::test
