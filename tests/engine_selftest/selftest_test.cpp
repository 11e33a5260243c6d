// The self-test against softgpu (devices 0: 8.6 with 2 SMs, 1: 8.9 with 2, 2: 12.0 with 4).

#include "engine/selftest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/poseidon2.hpp"
#include "core/pow.hpp"
#include "gpu_host/gpu_host.h"
#include "platform/files.hpp"
#include "platform/hex.hpp"
#include "tests/engine_selftest/support.hpp"

namespace vt::test {
namespace {

// GoogleTest's regular expressions are POSIX on Linux but a reduced dialect without brackets on
// Windows; these use the standard library's (ECMAScript) everywhere.
MATCHER_P(FullMatch, pattern, "matches " + std::string(pattern)) {
    return std::regex_match(std::string(arg), std::regex(pattern));
}
MATCHER_P(HasMatch, pattern, "contains a match of " + std::string(pattern)) {
    return std::regex_search(std::string(arg), std::regex(pattern));
}

namespace fs = std::filesystem;

std::string vector_line(const TestVector& v) {
    return hex_encode(v.header) + " " + hex_encode(v.nonce) + " " + hex_encode(v.expected) + "\n";
}

// Vectors of another header and nonce high part, with their host digests.
std::vector<TestVector> other_job_vectors(size_t count) {
    std::mt19937 rng(77);
    TestVector base;
    for (auto& b : base.header)
        b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < 32; ++i)
        base.nonce[i] = static_cast<uint8_t>(rng());
    std::vector<TestVector> out(count, base);
    for (TestVector& v : out) {
        for (size_t i = 32; i < 64; ++i)
            v.nonce[i] = static_cast<uint8_t>(rng());
        v.expected = poseidon2_hash_96(make_preimage(v.header, v.nonce));
    }
    return out;
}

// A vector file of 32 lines: built-in lines around a run of another job, so the mining check path
// sets three jobs. Read back through the file reader.
const std::vector<TestVector>& file_vectors() {
    static const std::vector<TestVector> vectors = [] {
        const std::string_view builtin = embedded_vectors_text();
        const auto lines = [&](size_t first, size_t count) {
            size_t from = 0;
            for (size_t i = 0; i < first; ++i)
                from = builtin.find('\n', from) + 1;
            size_t to = from;
            for (size_t i = 0; i < count; ++i)
                to = builtin.find('\n', to) + 1;
            return std::string(builtin.substr(from, to - from));
        };
        std::string text = lines(0, 12);
        for (const TestVector& v : other_job_vectors(8))
            text += vector_line(v);
        text += lines(100, 12);
        const fs::path path = fs::temp_directory_path() / fmt::format("vt-selftest-{}.txt", ::getpid());
        EXPECT_TRUE(write_file(path.string(), text).has_value());
        Result<std::vector<TestVector>> loaded = load_vector_file(path.string());
        fs::remove(path);
        EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().full());
        return loaded.value_or(std::vector<TestVector>{});
    }();
    return vectors;
}

struct Grid {
    uint32_t device;
    KernelKind variant;
    uint32_t blocks, threads, iters;
};

std::string grid_name(const Grid& g) {
    return fmt::format("{} on GPU{} at {}×{}×{}", kernel_name(g.variant), g.device, g.blocks, g.threads,
                       g.iters);
}

TEST(Selftest, PassesOnEveryVariantAndCapability) {
    const std::vector<TestVector>& vectors = file_vectors();
    ASSERT_EQ(vectors.size(), 32u);
    const Grid grids[] = {
        {0, KernelKind::energy, 16, 256, 2}, {0, KernelKind::compact, 16, 256, 2},
        {1, KernelKind::energy, 8, 256, 4},  {1, KernelKind::y7s, 4, 896, 2},
        {2, KernelKind::energy, 4, 1024, 2}, {2, KernelKind::prime, 4, 1024, 2},
        {2, KernelKind::y7s, 4, 896, 2},
    };
    for (const Grid& g : grids) {
        SCOPED_TRACE(grid_name(g));
        ConsoleCapture console;
        const Result<void> r = run_selftest(g.device, vectors, g.blocks, g.threads, g.iters, g.variant);
        ASSERT_TRUE(r.has_value()) << r.error().full() << "\n" << console.text();
        const std::string out = console.text();
        EXPECT_NE(out.find("  [1] host mp-poseidon-core 3.1.0       : 32/32 OK\n"
                           "  [2] GPU full hash (5 permutations)   : 32/32 OK\n"
                           "  [3] GPU mining path (midstate+P3+P4): 32/32 OK\n"),
                  std::string::npos)
            << out;
        if (is_search_variant(g.variant)) {
            // Four checks per vector and one per moved candidate, at least six of those.
            const std::string lead = "  [4] real mining GPU kernel            : ";
            const size_t at = out.find(lead);
            ASSERT_NE(at, std::string::npos) << out;
            const int total = std::stoi(out.substr(at + lead.size()));
            EXPECT_THAT(out, HasMatch(fmt::format(
                                 " checks OK \\(grids 4×32×2, 1×32×1 and {}×{}×{}, all host-rehashed\\)\n",
                                 g.blocks, g.threads, g.iters)));
            EXPECT_GE(total, 4 * 32 + 6);
            EXPECT_LE(total, 4 * 32 + 9 * 32);
        } else {
            EXPECT_NE(
                out.find(fmt::format("  [4] real mining GPU kernel            : 160 checks OK (grids 4×32×2 "
                                     "and {}×{}×{}, all host-rehashed < target)\n",
                                     g.blocks, g.threads, g.iters)),
                std::string::npos)
                << out;
        }
        EXPECT_THAT(out, HasMatch("\n  selftest OK in [0-9]+\\.[0-9][0-9] s\n$"));
    }
}

TEST(Selftest, WrongExpectedDigestFailsOnTheHost) {
    std::vector<TestVector> vectors(file_vectors().begin(), file_vectors().begin() + 3);
    vectors[1].expected[63] ^= 1;
    ConsoleCapture console;
    const Result<void> r = run_selftest(0, vectors, 4, 32, 2, KernelKind::energy);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "selftest 1: 1 vector(s) wrong host-side");
    EXPECT_EQ(console.text(), "  [1] host mp-poseidon-core 3.1.0       : 2/3 OK  <<< FAILED\n");
}

// Every launch also reports an index that does not meet its target. The built-in vectors' lanes leave
// only index 0 of the small grid representable, so their fault shows on a later grid; the other
// job's random lanes show it at once.
TEST(Selftest, BadCandidatesAreCaught) {
    const struct {
        Grid grid;
        size_t first;  // four vectors from here: built-in lines at 0, the other job at 12
        const char* error;
        unsigned bad = 1;  // per launch
    } cases[] = {
        {{0, KernelKind::energy, 16, 256, 2},
         0,
         R"(vector [0-3] \(production grid\): candidate [0-9]+ reported but host hash ≥ target)"},
        {{0, KernelKind::compact, 16, 256, 2},
         12,
         R"(vector [0-3] \(petite grille, cible=hash\+1\): candidate [0-9]+ reported but host hash ≥ target)"},
        {{2, KernelKind::prime, 4, 1024, 2},
         0,
         R"(vector [0-3] \(exact set, window [0-7]\): kernel \[[0-9, ]*\] != host \[[0-9, ]*\])"},
        {{1, KernelKind::y7s, 4, 896, 2},
         12,
         R"(vector [0-3] \(vector target, 256 indices\): kernel \[[0-9, ]*\] != host \[[0-9, ]*\])"},
        // Sixteen strays overflow every list: a window that cannot be compared as a set still may
        // return host hits only.
        {{2, KernelKind::prime, 4, 1024, 2},
         12,
         R"(vector [0-3] \(exact set, window 0\): kernel \[[0-9, ]*\] != host \[[0-9, ]*\])",
         16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(grid_name(c.grid));
        Softgpu::get().set_bad_candidates(c.bad);
        std::vector<TestVector> four(file_vectors().begin() + c.first, file_vectors().begin() + c.first + 4);
        ConsoleCapture console;
        const Grid& g = c.grid;
        const Result<void> r = run_selftest(g.device, four, g.blocks, g.threads, g.iters, g.variant);
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error().full(), FullMatch(c.error));
        // Steps 1 to 3 passed and were printed; step 4 prints nothing when it fails.
        EXPECT_NE(console.text().find("[3] GPU mining path (midstate+P3+P4): 4/4 OK\n"), std::string::npos);
        EXPECT_EQ(console.text().find("[4]"), std::string::npos);
    }
    Softgpu::get().set_bad_candidates(0);
}

// A GPU that computes a wrong digest or loses the hits it found fails the step that sees it.
TEST(Selftest, WrongHashesAndMissedHitsAreCaught) {
    const std::vector<TestVector> four(file_vectors().begin(), file_vectors().begin() + 4);
    std::array<uint8_t, 64> wrong = four[2].expected;
    wrong[0] ^= 1;
    const std::string passed = "  [1] host mp-poseidon-core 3.1.0       : 4/4 OK\n";
    const std::string hashed = passed + "  [2] GPU full hash (5 permutations)   : 4/4 OK\n";
    const std::string checked = hashed + "  [3] GPU mining path (midstate+P3+P4): 4/4 OK\n";
    const struct {
        const char* corruption;
        Grid grid;
        const char* error;  // a regular expression
        std::string console;
    } cases[] = {
        {"hash:2",
         {0, KernelKind::energy, 4, 32, 2},
         "selftest 2 : 1 hash\\(s\\) GPU faux",
         passed +
             "  [2] GPU full hash (5 permutations)   : 3/4 OK  <<< FAILED\n      first mismatch vector 2\n" +
             "      got " + hex_encode(wrong) + "\n      exp " + hex_encode(four[2].expected) + "\n"},
        {"hash", {2, KernelKind::y7s, 4, 896, 2}, "selftest 2 : 4 hash\\(s\\) GPU faux", ""},
        {"check:1",
         {1, KernelKind::compact, 4, 32, 2},
         "selftest 3 : 1 h1 faux",
         hashed + "  [3] GPU mining path (midstate+P3+P4): 3/4 OK  <<< FAILED\n"},
        {"drop",
         {0, KernelKind::energy, 4, 32, 2},
         R"(vector [0-3] \(petite grille, cible=hash\+1\): index 0 NOT reported \(candidates: \[\]\))",
         checked},
        {"drop",
         {2, KernelKind::prime, 4, 1024, 2},
         R"(vector [0-3] \(vector target, 256 indices\): kernel \[\] != host \[0\])",
         checked},
        // The 8.9 limit leaves these vectors no hit at index 0: the loss shows on the production grid.
        {"drop",
         {1, KernelKind::y7s, 4, 896, 2},
         "production grid: only 0 moved candidates checked",
         checked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} with {}", grid_name(c.grid), c.corruption));
        ConsoleCapture console;
        Softgpu::get().set_corruption(c.corruption);
        const Grid& g = c.grid;
        const Result<void> r = run_selftest(g.device, four, g.blocks, g.threads, g.iters, g.variant);
        Softgpu::get().set_corruption("");
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error().full(), FullMatch(c.error));
        if (!c.console.empty()) {
            EXPECT_EQ(console.text(), c.console);
        }
    }
}

TEST(Selftest, RefusalsBeforeAnyGpuWork) {
    const std::vector<TestVector> one(file_vectors().begin(), file_vectors().begin() + 1);
    ConsoleCapture console;
    // Device 63 does not exist: these end before a miner is made.
    Result<void> r = run_selftest(63, {}, 4, 32, 2, KernelKind::energy);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "no vector");
    for (const KernelKind variant : {KernelKind::energy, KernelKind::compact}) {
        r = run_selftest(63, one, 4096, 1024, 8, variant);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(),
                  "selftest : lot de 33554432 nonces trop grand (> 16 M) pour le buffer de candidats");
    }
    // The search variants keep at most 15 hits per launch and have no such limit.
    r = run_selftest(63, one, 4096, 1024, 8, KernelKind::prime);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "CUDA capability query failed: 101");
    // Variants without kernels end at the miner.
    r = run_selftest(0, one, 4, 32, 2, KernelKind::fast86);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "GPU 0 (fast86): kernel not in this build");
    EXPECT_EQ(console.text(), "");
}

TEST(Selftest, GpuFailuresNameTheCall) {
    const std::vector<TestVector> two(file_vectors().begin(), file_vectors().begin() + 2);
    const struct {
        const char* faults;
        std::string prefix;
    } cases[] = {
        {"cuLaunchKernel:1:719", "GPU 0 [energy]: mvn_hash_full: "},
        {"cuLaunchKernel:2:719", "GPU 0 [energy]: mvn_set_job: "},
        {"cuLaunchKernel:4:719", "GPU 0 [energy]: mvn_mine_check: "},
    };
    for (const auto& c : cases) {
        ConsoleCapture console;
        Softgpu::get().set_faults(c.faults);
        const Result<void> r = run_selftest(0, two, 4, 32, 2, KernelKind::energy);
        Softgpu::get().set_faults("");
        ASSERT_FALSE(r.has_value()) << c.faults;
        EXPECT_EQ(r.error().full().substr(0, c.prefix.size()), c.prefix) << r.error().full();
    }
}

TEST(SelftestRefusal, WrapsFailuresOnly) {
    EXPECT_TRUE(selftest_refusal({}, KernelKind::y7s, 1).has_value());
    const Result<void> r =
        selftest_refusal(std::unexpected(Error("selftest 3 : 2 h1 faux")), KernelKind::y7s, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "GPU1 [y7s]: selftest FAILED — refusing to start: selftest 3 : 2 h1 faux");
}

}  // namespace
}  // namespace vt::test
