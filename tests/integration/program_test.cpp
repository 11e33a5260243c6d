// The program as a user runs it: a child process on the driver stand-in (two emulated GPUs, 8.9 and
// 12.0, unless a test says otherwise), colours off, its streams captured.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/startup_pool.hpp"
#include "engine/vectors.hpp"
#include "platform/os_error.hpp"
#include "tests/integration/program_run.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

class Program : public ProgramRun {
  protected:
    fs::path vector_file() const { return VT_VECTOR_HEAD; }

    // A mining start-up to its end. Without the pool thread it stops at the pool step with status 1.
    // With it, the run is interrupted once the start-up has printed its last line, and ends in order.
    Outcome run_mining(std::vector<std::string> more, const EnvChanges& env) {
        if (!pool_thread_in_build()) {
            Outcome o = run(mining_args(std::move(more)), env);
            EXPECT_EQ(o.status, 1) << o.out << o.err;
            EXPECT_TRUE(
                o.err.ends_with("error: y7pool: this build has no pool thread (y7 sessions, lanes and share "
                                "relay), so it cannot mine\n"))
                << o.err;
            return o;
        }
        Outcome o = run(mining_args(std::move(more)), env, interrupt_after("submission: "));
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_TRUE(contains(o.out, "\nsummary: ")) << o.out;
        return o;
    }
};

TEST_F(Program, VectorFileIsCutFromTheBuiltInSet) {
    const std::string head = slurp(vector_file());
    ASSERT_FALSE(head.empty());
    EXPECT_TRUE(std::string_view(embedded_vectors_text()).starts_with(head));
}

TEST_F(Program, SelftestPassesOnTwoGpus) {
    // One iteration per thread keeps the production grids small enough for the stand-in.
    Outcome o = run({"--selftest", vector_file().string(), "--color", "never", "--iters", "1"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "GPU0 : SoftGPU SM89 (2 SM, cc 8.9)\nGPU1 : SoftGPU SM120 (4 SM, cc 12.0)\n"))
        << o.out;
    EXPECT_TRUE(
        contains(o.out, fmt::format("selftest: 3 vectors ({}) — kernel V17 + HB89", vector_file().string())))
        << o.out;
    // Every variant each GPU offers, in order.
    for (const char* line : {"GPU0 [energy] :", "GPU0 [compact] :", "GPU0 [y7s] :", "GPU1 [energy] :",
                             "GPU1 [compact] :", "GPU1 [prime] :", "GPU1 [y7s] :"})
        EXPECT_TRUE(contains(o.out, std::string(line) + "\n")) << line;
    // The geometry options reach every variant's production grid.
    EXPECT_TRUE(contains(o.out, "and 2×896×1, all host-rehashed)")) << o.out;
    EXPECT_TRUE(contains(o.out, "and 128×1024×1, all host-rehashed < target)")) << o.out;
    EXPECT_TRUE(o.out.ends_with("SELFTEST OK on 2 GPUs\n")) << o.out;
    EXPECT_EQ(o.err, "");
    // The self-test mode never reads or writes the tune cache.
    EXPECT_FALSE(fs::exists(dir / "vesk-talon-y7"));
}

TEST_F(Program, SelftestFailsOnCandidatesTheKernelShouldNotReport) {
    Outcome o = run({"--selftest", vector_file().string(), "--color", "never", "--kernel", "energy"},
                    {{"SOFTGPU_BAD_CANDIDATES", "1"}});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(o.err.starts_with("error: GPU0 [energy] : selftest ÉCHOUÉ: vector ")) << o.err;
    EXPECT_FALSE(contains(o.out, "SELFTEST OK")) << o.out;
}

TEST_F(Program, SelftestFileErrors) {
    const std::string missing = (dir / "absent.txt").string();
    Outcome o = run({"--selftest", missing, "--color", "never"});
    EXPECT_EQ(o.status, 1);
#ifdef _WIN32
    EXPECT_EQ(o.err, fmt::format("error: {}: {}\n", missing, os_error_text(2)));  // ERROR_FILE_NOT_FOUND
#else
    EXPECT_EQ(o.err, fmt::format("error: {}: No such file or directory\n", missing));
#endif

    std::ofstream(dir / "bad.txt") << "zz\n";
    o = run({"--selftest", (dir / "bad.txt").string(), "--color", "never"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(fmt::format("error: {}:1", (dir / "bad.txt").string()))) << o.err;
}

TEST_F(Program, StartUpRefusals) {
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        std::string err;
    };
    std::vector<Case> cases = {
        {{}, {{"SOFTGPU_DEVICES", ""}}, "error: cudaGetDeviceCount: no CUDA-capable device is detected\n"},
        {{"--gpu-list", "0,5"}, {}, "error: GPU 5 inexistant (2 GPU CUDA)\n"},
        {{"--gpu-list", "-1"}, {}, "error: GPU -1 inexistant (2 GPU CUDA)\n"},
        {{"--threads", "1025"}, {}, "error: --blocks/--threads (≤1024)/--iters must be > 0\n"},
        {{"--iters", "0", "--y7s-check", "0"}, {}, "error: --blocks/--threads (≤1024)/--iters must be > 0\n"},
        {{"--kernel", "AUTO"},
         {},
         "error: --kernel AUTO: expected auto, energy, compact, hb89, fast89, fast120, fast86, prime or "
         "y7s\n"},
        {{"--kernel", "fast120"}, {}, "error: fast120 requires an SM120 GPU\n"},
        {{"--kernel", "prime", "--gpu-list", "1,0"},
         {},
         "error: prime is not available on this GPU (prime: SM120; y7s: SM120 or SM89)\n"},
        {{"--kernel", "fast89", "--gpu-list", "1"}, {}, "error: this kernel requires an SM89 / RTX 40 GPU\n"},
    };
#ifndef _WIN32
    // On Windows the driver is the system folder's only: windows_program_planted takes it away.
    const fs::path nowhere = dir / "no-driver";
    fs::create_directories(nowhere);
    cases.push_back({{},
                     {{"LD_LIBRARY_PATH", nowhere.string()}},
                     "error: cudaGetDeviceCount: NVIDIA driver not found\n"});
#endif
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--color", "never"});
        Outcome o = run(args, c.env);
        EXPECT_EQ(o.status, 1) << c.err << o.err;
        EXPECT_EQ(o.err, c.err);
        // Nothing of a run: no banner, no tuning.
        EXPECT_FALSE(contains(o.out, "Vesk Talon Y7")) << o.out;
    }
}

TEST_F(Program, ColourOnPaintsTheErrorBoldRed) {
    Outcome o = run({"--gpu-list", "7", "--color", "always"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "\x1b[1m\x1b[38;2;214;62;0merror: GPU 7 inexistant (2 GPU CUDA)\x1b[0m\n");
}

TEST_F(Program, UsageHelpAndVersion) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--bogus"},
                                               {"extra"},
                                               {"--cap", "4294967296"},
                                               {"--color", "sometimes"},
                                               {"--retune", "--retune"}}) {
        Outcome o = run(args);
        EXPECT_EQ(o.status, 2) << args.front();
        EXPECT_FALSE(o.err.empty());
        EXPECT_EQ(o.out, "");
    }
    Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "--selftest")) << help.out;
    EXPECT_FALSE(contains(help.out, "--y7s-check")) << help.out;
    Outcome version = run({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(contains(version.out, "vesk-talon-y7")) << version.out;
    EXPECT_TRUE(contains(version.out, "1.1.0")) << version.out;
}

// A passing child replays the 4096 built-in vectors, which takes minutes on the stand-in; the checks of
// the children's verdicts below make them fail early instead.
TEST_F(Program, ValidationChildModeFailsOnAMissingGpu) {
    Outcome o = run({"--y7s-check", "9", "--color", "never"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
    EXPECT_FALSE(contains(o.out, "GPU0 : ")) << o.out;  // the child does not list the GPUs
}

TEST_F(Program, MiningStartUp) {
    VT_SKIP_WITHOUT_INTERRUPTS();
    Outcome o = run_mining({"--no-autotune"}, kTwoSm86);
    EXPECT_TRUE(
        contains(o.out, "GPU0: validating fast86 before mining\nGPU1: validating fast86 before mining\n"))
        << o.out;
    EXPECT_TRUE(contains(o.err, "GPU0: fast86 disabled after failed validation: ")) << o.err;
    EXPECT_TRUE(contains(o.err, "GPU1: fast86 disabled after failed validation: ")) << o.err;
    EXPECT_TRUE(contains(o.out, "  Pool        127.0.0.1:9 · y7-pool/1 (QUIC)\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "  Address     —\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "  Worker      w1.rig\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "  Cards       SoftGPU SM86 (2 SM, cc 8.6) ×2\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "  Kernel      energy (no autotune)\n")) << o.out;
    EXPECT_TRUE(contains(o.out,
                         "submission: ≤ 4 in flight, queue ≤ 64 candidates (weakest dropped beyond, never a "
                         "block)\n"))
        << o.out;
    EXPECT_FALSE(contains(o.out, "[tune]")) << o.out;
}

// The children inherit the environment, so a fault of the stand-in reaches them: the second module
// load of a process (the y7s search image in a child) fails, while the parent loads only one.
TEST_F(Program, AFailedY7sCheckDisablesTheVariantWhenTheKernelIsAuto) {
    VT_SKIP_WITHOUT_INTERRUPTS();
    Outcome o = run_mining({"--no-autotune", "--gpu-list", "0"},
                           {{"VESKMINER_INTERNAL", "1"}, {"SOFTGPU_FAIL", "cuModuleLoadData:2:209"}});
    EXPECT_TRUE(contains(o.err,
                         "GPU0: y7s disabled after failed validation: y7s check process ended with status "
                         "exit code: 1\n"))
        << o.err;
    EXPECT_TRUE(contains(o.out, "  Cards       SoftGPU SM89 (2 SM, cc 8.9) ×1\n")) << o.out;
}

TEST_F(Program, AFailedY7sCheckEndsStartUpWhenY7sIsForced) {
    Outcome o = run(mining_args({"--kernel", "y7s"}),
                    {{"VESKMINER_INTERNAL", "1"}, {"SOFTGPU_FAIL", "cuModuleLoadData:1+:209"}});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    // Each child says why on the shared stream; the parent names the first GPU that failed.
    EXPECT_TRUE(
        o.err.ends_with("error: y7s validation failed: y7s check process ended with status exit code: 1\n"))
        << o.err;
    EXPECT_FALSE(contains(o.out, "Vesk Talon Y7")) << o.out;
}

TEST_F(Program, TuneCacheIsUsedAndForcedTuningIsNotCached) {
    VT_SKIP_WITHOUT_INTERRUPTS();
    // A cached record for GPU0 (150 W limit: 100 W + 25 W per SM) is used as it stands.
    const fs::path cache = dir / "vesk-talon-y7" / "tune.json";
    fs::create_directories(cache.parent_path());
    std::ofstream(cache)
        << R"({"SoftGPU SM86 (2 SM, cc 8.6)|0000:01:00.0|150W|1.1.0": {"variant": "compact",)"
           R"( "blocks": 64, "threads": 128, "iters": 2, "mhs": 12.34, "measured": "unix 1 on x",)"
           R"( "version": "1.1.0"}})";
    Outcome o = run_mining({"--gpu-list", "0"}, kTwoSm86);
    EXPECT_TRUE(contains(o.out,
                         "[tune] GPU0 SoftGPU SM86 (2 SM, cc 8.6): cached — compact 64×128×2 (12.3 MH/s when "
                         "measured; --retune to measure again)\n"))
        << o.out;

    // A forced geometry is measured (no sweep) and not cached.
    fs::remove(cache);
    o = run_mining({"--gpu-list", "1", "--kernel", "energy", "--blocks", "8"}, kInternalRig);
    EXPECT_TRUE(contains(o.out,
                         "[tune] GPU1 SoftGPU SM120 (4 SM, cc 12.0): measuring kernels and batch geometry "
                         "(about 15 s)…\n"))
        << o.out;
    EXPECT_TRUE(contains(o.out, "[tune] GPU1 → energy 8×1024×2 = ")) << o.out;
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(Program, InterruptEndsTheRunInOrder) {
    if (!pool_thread_in_build())
        GTEST_SKIP() << "this build has no pool thread, so it does not mine";
    VT_SKIP_WITHOUT_INTERRUPTS();
    Outcome o =
        run(mining_args({"--no-autotune", "--stats-every", "0"}), kTwoSm86, interrupt_after("[stats]"));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const size_t report = o.out.find("[stats] 0.0 MH/s (GPU0 0.0 [");
    const size_t shutdown = o.out.find("shutdown requested — finishing current batches…\n");
    const size_t summary = o.out.find("\nsummary: ");
    ASSERT_NE(report, std::string::npos) << o.out;
    EXPECT_NE(o.out.find("| job NONE |", report), std::string::npos) << o.out;
    ASSERT_NE(shutdown, std::string::npos) << o.out;
    ASSERT_NE(summary, std::string::npos) << o.out;
    EXPECT_LT(report, shutdown);
    EXPECT_LT(shutdown, summary);
}

}  // namespace
}  // namespace vt
