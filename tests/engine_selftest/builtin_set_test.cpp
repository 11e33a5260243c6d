// The whole built-in set against softgpu, on a small production grid: the slow run, kept out of the
// thread-sanitizer set (the other suite runs the same threads on fewer vectors).

#include <gtest/gtest.h>

#include "engine/selftest.hpp"
#include "tests/engine_selftest/support.hpp"

namespace vt::test {
namespace {

TEST(Selftest, WholeBuiltInSet) {
    const Result<std::vector<TestVector>> vectors = embedded_vectors();
    ASSERT_TRUE(vectors.has_value());
    ASSERT_EQ(vectors->size(), 4096u);
    ConsoleCapture console;
    const Result<void> r = run_selftest(0, *vectors, 4, 64, 2, KernelKind::energy);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_NE(
        console.text().find("  [3] GPU mining path (midstate+P3+P4): 4096/4096 OK\n"
                            "  [4] real mining GPU kernel            : 20480 checks OK (grids 4×32×2 and "
                            "4×64×2, all host-rehashed < target)\n"),
        std::string::npos)
        << console.text();
}

// The search kernels on 12.0 count hits on indices whose lanes wrap: on this set their lists overflow
// in most windows, which the exact-set checks must tell from a wrong kernel. (The y7s kernel runs the
// same set in the validation child's test, through the program.)
TEST(Selftest, WholeBuiltInSetOnASearchVariant) {
    const Result<std::vector<TestVector>> vectors = embedded_vectors();
    ASSERT_TRUE(vectors.has_value());
    ConsoleCapture console;
    const Result<void> r = run_selftest(2, *vectors, 4, 64, 2, KernelKind::prime);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    const std::string out = console.text();
    EXPECT_NE(out.find("  [3] GPU mining path (midstate+P3+P4): 4096/4096 OK\n"
                       "  [4] real mining GPU kernel            : "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" checks OK (grids 4×32×2, 1×32×1 and 4×64×2, all host-rehashed)\n"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace vt::test
