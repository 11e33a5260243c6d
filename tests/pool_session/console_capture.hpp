#pragma once
// Collects what the program prints (colours off, so without time stamps) for the test to read and wait on.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"

namespace vt::testing_support {

class ConsoleCapture {
  public:
    ConsoleCapture() {
        console_testing::reset_color_switch();
        set_colors_enabled(false);
        console_testing::set_sink([this](std::string_view bytes) {
            {
                std::lock_guard lock(mutex_);
                text_.append(bytes);
            }
            changed_.notify_all();
        });
    }
    ~ConsoleCapture() { console_testing::set_sink({}); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string all = text();
        size_t start = 0;
        for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(all.substr(start, end - start));
        return out;
    }

    size_t count(std::string_view needle) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
            ++n;
        return n;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }

    // Waits until `needle` has been printed at least `times` times.
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20),
                  size_t times = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            size_t n = 0;
            for (size_t at = text_.find(needle); at != std::string::npos;
                 at = text_.find(needle, at + needle.size()))
                ++n;
            return n >= times;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
};

}  // namespace vt::testing_support
