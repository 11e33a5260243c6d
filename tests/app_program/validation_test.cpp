#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/validation.hpp"
#include "platform/os.hpp"
#include "platform/os_error.hpp"

namespace vt {
namespace {

using Args = std::vector<std::string>;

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
    const auto dir = std::filesystem::temp_directory_path() / ("vt_y7s_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Each child waits for all four to have started: children run one by one would end with 3.
    env_set("FAKE_CHILD_DIR", dir.string());
    env_set("FAKE_CHILD_COUNT", "4");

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
    std::filesystem::remove_all(dir);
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
