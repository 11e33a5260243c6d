#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tests/platform_os/tmp_dir.hpp"

namespace vt {
namespace {

using testing_support::TmpDir;
const std::string kChild = VT_CHILD_HELPER;

Result<uint32_t> run(const std::vector<std::string>& args) {
    auto child = start_process(kChild, args);
    if (!child)
        return std::unexpected(child.error());
    return wait_process(*child);
}

TEST(Process, CurrentExecutableIsThisTestProgram) {
    auto path = current_executable_path();
    ASSERT_TRUE(path) << path.error().full();
    EXPECT_TRUE(path->starts_with("/")) << *path;
    EXPECT_TRUE(path->ends_with("/platform_os_tests")) << *path;
}

TEST(Process, ExitStatuses) {
    const struct {
        std::vector<std::string> args;
        uint32_t status;
    } cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "3"}, 3},
        {{"exit", "255"}, 255},
        {{"abort"}, 0x80000000u | SIGABRT},  // a crash reads with the top bit set
    };
    for (const auto& c : cases) {
        auto status = run(c.args);
        ASSERT_TRUE(status) << status.error().full();
        EXPECT_EQ(*status, c.status) << c.args[0];
    }
}

TEST(Process, ArgumentsArriveIntactWithoutAShell) {
    TmpDir dir;
    const std::string out = dir / "args";
    const std::vector<std::string> args = {"a b", "", "$HOME", "'q'\"", "*", "; exit 7", "é"};
    std::vector<std::string> full = {"args", out};
    full.insert(full.end(), args.begin(), args.end());
    ASSERT_EQ(run(full).value(), 0u);
    std::string expected;
    for (const auto& a : args)
        expected += a + "\n";
    EXPECT_EQ(read_file_text(out).value(), expected);
}

TEST(Process, ChildInheritsEnvironmentAndStandardOutput) {
    ::setenv("VT_CHILD_PROBE", "x y", 1);
    EXPECT_EQ(run({"env", "VT_CHILD_PROBE", "x y"}).value(), 0u);
    ::unsetenv("VT_CHILD_PROBE");
    EXPECT_EQ(run({"env", "VT_CHILD_PROBE", "x y"}).value(), 1u);

    TmpDir dir;
    const std::string out = dir / "stdout";
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    auto status = run({"say", "hello from the child"});
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(status.value(), 0u);
    EXPECT_EQ(read_file_text(out).value(), "hello from the child");
}

TEST(Process, ChildrenRunAtTheSameTime) {
    // Every child waits for a file that appears only after all of them were started; a start that
    // waited for its child would make that child time out with 99.
    TmpDir dir;
    const std::string go = dir / "go";
    std::vector<ChildProcess> children;
    for (int i = 0; i < 3; ++i) {
        auto c = start_process(kChild, {"await", go, std::to_string(10 + i)});
        ASSERT_TRUE(c) << c.error().full();
        children.push_back(std::move(*c));
    }
    ASSERT_TRUE(write_file(go, std::string_view("")));
    for (int i = 2; i >= 0; --i)
        EXPECT_EQ(wait_process(children[i]).value(), static_cast<uint32_t>(10 + i));
}

TEST(Process, BoundedWaitAndKill) {
    TmpDir dir;
    const std::string go = dir / "go";
    auto quick = start_process(kChild, {"await", go, "5"});
    auto stuck = start_process(kChild, {"await", dir / "never", "6"});
    ASSERT_TRUE(quick && stuck);
    EXPECT_EQ(wait_process_for(*quick, std::chrono::milliseconds(50)).value(), std::nullopt);
    ASSERT_TRUE(write_file(go, std::string_view("")));
    EXPECT_EQ(wait_process_for(*quick, std::chrono::seconds(10)).value(), std::optional<uint32_t>(5));
    EXPECT_FALSE(quick->valid());

    ASSERT_TRUE(kill_process(*stuck));
    EXPECT_EQ(wait_process_for(*stuck, std::chrono::seconds(10)).value(),
              std::optional<uint32_t>(0x80000000u | SIGKILL));
    EXPECT_FALSE(kill_process(*stuck));  // released
}

TEST(Process, StartAndWaitFailures) {
    TmpDir dir;
    auto missing = start_process(dir / "nothing-here", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "No such file or directory");

    ASSERT_TRUE(write_file(dir / "plain.txt", std::string_view("not a program")));
    auto not_executable = start_process(dir / "plain.txt", {});
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error().full(), "Permission denied");

    auto child = start_process(kChild, {"exit", "0"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_process(*child));
    EXPECT_FALSE(wait_process(*child));  // released after its status was read
}

}  // namespace
}  // namespace vt
