#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/validation.hpp"
#include "platform/os.hpp"
#include "platform/os_error.hpp"

namespace vt {
namespace {

using Args = std::vector<std::string>;

// The fake child's folder (its arguments and start marks) and how many children it waits for.
struct FakeChildDir {
    FakeChildDir(const std::string& name, int children)
        : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        env_set("FAKE_CHILD_DIR", path.string());
        env_set("FAKE_CHILD_COUNT", std::to_string(children));
    }
    ~FakeChildDir() { std::filesystem::remove_all(path); }
    FakeChildDir(const FakeChildDir&) = delete;
    FakeChildDir& operator=(const FakeChildDir&) = delete;

    std::filesystem::path path;
};

TEST(Y7sChildArgs, ColourAsGivenAndOnlyTheGeometryOptionsGiven) {
    Cli cli;
    EXPECT_EQ(y7s_child_args(cli, 1), (Args{"--y7s-check", "1", "--color", "auto"}));

    cli.color = "never";
    cli.threads = 896;
    cli.cap = 512;  // never passed: the child keeps every other default
    cli.kernel = "y7s";
    EXPECT_EQ(y7s_child_args(cli, 0), (Args{"--y7s-check", "0", "--color", "never", "--threads", "896"}));

    cli.blocks = 4;
    cli.iters = 4294967295u;
    EXPECT_EQ(y7s_child_args(cli, 12), (Args{"--y7s-check", "12", "--color", "never", "--blocks", "4",
                                             "--threads", "896", "--iters", "4294967295"}));
}

TEST(Y7sCheckTexts, DecimalOrHexForCrashes) {
    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    EXPECT_EQ(exit_status_text(0x7fffffff), "exit code: 2147483647");
    EXPECT_EQ(exit_status_text(0x80000009), "exit code: 0x80000009");
    EXPECT_EQ(exit_status_text(0xc0000005), "exit code: 0xc0000005");
    EXPECT_EQ(y7s_check_error(Error("Permission denied")).full(), "y7s check process: Permission denied");
}

TEST(Y7sChecks, NoGpuStartsNoChild) {
    EXPECT_TRUE(run_y7s_checks(Cli{}, {}).empty());
    EXPECT_TRUE(run_y7s_checks_with(fail("gone"), Cli{}, {}).empty());
}

TEST(Y7sChecks, UnknownExecutableFailsEveryGpu) {
    auto results = run_y7s_checks_with(fail("No such file or directory"), Cli{}, {3, 1});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].gpu, 3);
    EXPECT_EQ(results[1].gpu, 1);
    for (const Y7sCheck& r : results) {
        ASSERT_FALSE(r.outcome);
        EXPECT_EQ(r.outcome.error().full(), "current executable: No such file or directory");
    }
}

TEST(Y7sChecks, ChildrenRunTogetherAndAreJudgedByStatus) {
    // Each child waits for all four to have started: children run one by one would end with 3.
    const FakeChildDir fake("vt_y7s", 4);
    const auto& dir = fake.path;

    Cli cli;
    cli.color = "always";
    cli.iters = 7;
    auto results = run_y7s_checks_with(std::string(VT_FAKE_CHILD), cli, {2, 0, 1, 5});
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].gpu, 2);
    ASSERT_FALSE(results[0].outcome);
#ifdef _WIN32
    EXPECT_EQ(results[0].outcome.error().full(), "y7s check process ended with status exit code: 0xc0000005");
#else
    EXPECT_EQ(results[0].outcome.error().full(), "y7s check process ended with status exit code: 0x80000009");
#endif
    EXPECT_EQ(results[1].gpu, 0);
    EXPECT_TRUE(results[1].outcome);
    ASSERT_FALSE(results[2].outcome);
    EXPECT_EQ(results[2].outcome.error().full(), "y7s check process ended with status exit code: 1");
    ASSERT_FALSE(results[3].outcome);
    EXPECT_EQ(results[3].outcome.error().full(), "y7s check process ended with status exit code: 5");

    {
        // Closed before the folder goes: Windows removes no file that is open.
        std::ifstream in(dir / "args-1");
        std::stringstream args;
        args << in.rdbuf();
        EXPECT_EQ(args.str(), "--y7s-check\n1\n--color\nalways\n--iters\n7\n");
    }
}

// A stop request during the wait: every child is asked to stop, one that does not is ended, and none
// is left running once the call returns.
TEST(Y7sChecks, AStopRequestEndsEveryChild) {
    const FakeChildDir fake("vt_y7s_stop", 2);
    const auto& dir = fake.path;

    StopFlag stop{false};
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(std::filesystem::exists(dir / "started-6") && std::filesystem::exists(dir / "started-7")) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        raise_flag(stop);
    });
    const auto start = std::chrono::steady_clock::now();
    auto results = run_y7s_checks_with(std::string(VT_FAKE_CHILD), Cli{}, {7, 6}, stop);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();

    // The children sleep for a minute: far less means they were ended.
    EXPECT_LT(took, std::chrono::seconds(20));
    ASSERT_EQ(results.size(), 2u);
    for (const Y7sCheck& r : results) {
        ASSERT_FALSE(r.outcome) << r.gpu;
        EXPECT_EQ(r.outcome.error().full(), "y7s check interrupted") << r.gpu;
    }
#ifndef _WIN32
    for (const char* name : {"started-6", "started-7"}) {
        std::ifstream in(dir / name);
        pid_t pid = 0;
        ASSERT_TRUE(in >> pid) << name;
        EXPECT_EQ(::kill(pid, 0), -1) << name << " still exists";
        EXPECT_EQ(errno, ESRCH) << name;
    }
#endif
}

TEST(Y7sChecks, AStopRequestBeforeTheStartStartsNoChild) {
    const FakeChildDir fake("vt_y7s_early", 1);
    const auto& dir = fake.path;
    StopFlag stop{true};
    auto results = run_y7s_checks_with(std::string(VT_FAKE_CHILD), Cli{}, {0}, stop);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].outcome);
    EXPECT_EQ(results[0].outcome.error().full(), "y7s check interrupted");
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(Y7sChecks, AChildThatCannotStartFailsOnlyItsGpu) {
    auto results = run_y7s_checks_with(std::string("/nonexistent/vesk-talon-y7"), Cli{}, {0});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].outcome);
#ifdef _WIN32
    EXPECT_EQ(results[0].outcome.error().full(),
              "y7s check process: " + os_error_text(3));  // ERROR_PATH_NOT_FOUND
#else
    EXPECT_EQ(results[0].outcome.error().full(), "y7s check process: No such file or directory");
#endif
}

}  // namespace
}  // namespace vt
