#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/console.hpp"

namespace vt {
namespace {

class ConsoleThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        console_testing::reset_color_switch();
        console_testing::set_sink([this](std::string_view s) { writes.emplace_back(s); });
    }
    void TearDown() override {
        console_testing::set_sink({});
        console_testing::reset_color_switch();
    }
    std::vector<std::string> writes;  // appended under the console's own lock
};

// Threads race to decide the switch (some setting it, all reading it): all see one decision, and
// every captured write is whole lines.
TEST_F(ConsoleThreads, ConcurrentFirstReadersAgreeAndLinesStayWhole) {
    std::atomic<int> ready{0};
    std::vector<int> seen(8, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < 8) {
            }
            if (i % 2 == 0)
                set_colors_enabled(true);
            seen[i] = colors_enabled();
            for (int k = 0; k < 50; ++k)
                log_line(fmt::format("GPU{} line {}\n[stats] x : {}", i, k, k));
        });
    }
    for (auto& t : threads)
        t.join();
    const bool final_value = colors_enabled();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(seen[i], final_value);
    for (const auto& w : writes) {
        ASSERT_TRUE(w.ends_with("\n"));
        if (final_value) {
            EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
        }
    }
}

}  // namespace
}  // namespace vt
