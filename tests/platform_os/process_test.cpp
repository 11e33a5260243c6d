#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#ifdef _WIN32
#include "platform/win_text.hpp"
#endif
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

// What a child's "args" mode wrote back: every argument it received, one per line.
std::string echoed_arguments(const std::vector<std::string>& args) {
    TmpDir dir;
    const std::string out = dir / "args";
    std::vector<std::string> full = {"args", out};
    full.insert(full.end(), args.begin(), args.end());
    auto status = run(full);
    if (!status || *status != 0)
        return "child failed";
    return read_file_text(out).value_or("no output");
}

TEST(Process, CurrentExecutableIsThisTestProgram) {
    auto path = current_executable_path();
    ASSERT_TRUE(path) << path.error().full();
#ifdef _WIN32
    EXPECT_EQ(path->substr(1, 2), ":\\") << *path;
    EXPECT_TRUE(path->ends_with("\\platform_os_tests.exe")) << *path;
#else
    EXPECT_TRUE(path->starts_with("/")) << *path;
    EXPECT_TRUE(path->ends_with("/platform_os_tests")) << *path;
#endif
}

TEST(Process, ExitStatuses) {
    const struct {
        std::vector<std::string> args;
        uint32_t status;
    } cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "3"}, 3},
        {{"exit", "255"}, 255},
    // A crash reads with the top bit set.
#ifdef _WIN32
        {{"crash"}, 0xC0000005u},  // the access violation's own code
#else
        {{"crash"}, 0x80000000u | SIGSEGV},
        {{"abort"}, 0x80000000u | SIGABRT},
#endif
    };
    for (const auto& c : cases) {
        auto status = run(c.args);
        ASSERT_TRUE(status) << status.error().full();
        EXPECT_EQ(*status, c.status) << c.args[0];
    }
}

TEST(Process, ArgumentsArriveIntactWithoutAShell) {
    std::vector<std::string> args = {"a b", "", "$HOME", "'q'\"", "*", "; exit 7", "é", "%PATH%", "a&b|c>d"};
#ifdef _WIN32
    // The cases of Windows' quoting rules: backslashes count only before a quote.
    for (const char* a : {"\\", "a\\", "a\\\\", "\\\"", "a\\\\\"b", "\"\"", "\" \"", "tab\there",
                          "C:\\Program Files\\", "\\\\server\\share", "\"", "é ☃ 😀"})
        args.push_back(a);
#endif
    std::string expected;
    for (const auto& a : args)
        expected += a + "\n";
    EXPECT_EQ(echoed_arguments(args), expected);
}

#ifdef _WIN32
// mingw's runtime hands main its arguments in the ANSI code page; the tests' child reads them as
// the program does, from the wide command line.
TEST(Process, ArgumentsKeepTextOutsideTheCodePage) {
    EXPECT_EQ(echoed_arguments({"日本語", "Ελληνικά", "😀"}), "日本語\nΕλληνικά\n😀\n");
}
#endif

// Sends this process's standard output to a file while `fn` runs.
template <typename Fn>
void with_stdout_in(const std::string& path, Fn fn) {
    std::fflush(stdout);
#ifdef _WIN32
    HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE file = ::CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, file);
    fn();
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
    ::CloseHandle(file);
#else
    int saved = ::dup(STDOUT_FILENO);
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    fn();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
#endif
}

TEST(Process, ChildInheritsEnvironmentAndStandardOutput) {
    const std::string value = "x y é☃";
    env_set("VT_CHILD_PROBE", value);
    EXPECT_EQ(run({"env", "VT_CHILD_PROBE", value}).value(), 0u);
    env_unset("VT_CHILD_PROBE");
    EXPECT_EQ(run({"env", "VT_CHILD_PROBE", value}).value(), 1u);

    TmpDir dir;
    const std::string out = dir / "stdout";
    Result<uint32_t> status = std::unexpected(Error("not run"));
    with_stdout_in(out, [&] { status = run({"say", "hello from the child"}); });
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
    ASSERT_TRUE(kill_process(*stuck));  // killing a child that is ending or has ended is no error
    // The same status on every system.
    EXPECT_EQ(wait_process_for(*stuck, std::chrono::seconds(10)).value(),
              std::optional<uint32_t>(0x80000009u));
    EXPECT_FALSE(kill_process(*stuck));  // released
}

#ifndef _WIN32
// Whether the process with that id ends within 10 s.
bool process_ends(unsigned long pid) {
    // Re-parented, it may linger as a zombie until its new parent reaps it: that counts as ended.
    for (int i = 0; i < 1000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
#endif

TEST(Process, ChildrenEndWithTheirParent) {
    // The child starts a grandchild and then ends: killed, which gives it no chance to clean up, or
    // returning from main without waiting. The grandchild must end all the same (the job object on
    // Windows, the parent-death signal on Linux).
    for (const std::string how : {"killed", "returns"}) {
        TmpDir dir;
        const std::string pid_file = dir / "pid";
        auto parent = start_process(kChild, {"parent", pid_file, how});
        ASSERT_TRUE(parent) << parent.error().full();
        Result<std::string> pid_text = std::unexpected(Error("never written"));
        for (int i = 0; i < 2000 && !pid_text; ++i) {
            pid_text = read_file_text(pid_file);
            if (!pid_text)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(pid_text) << how << ": " << pid_text.error().full();
        const unsigned long pid = std::stoul(*pid_text);
#ifdef _WIN32
        // Opened before the parent ends, so that the id cannot be reused while the test watches it.
        HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        ASSERT_NE(grandchild, nullptr) << how;
#endif
        if (how == "killed") {
            ASSERT_TRUE(kill_process(*parent));
            ASSERT_TRUE(wait_process(*parent));
        } else {
            ASSERT_TRUE(write_file(pid_file + ".go", std::string_view("")));
            EXPECT_EQ(wait_process(*parent).value(), 0u);
        }
#ifdef _WIN32
        EXPECT_EQ(::WaitForSingleObject(grandchild, 10000), WAIT_OBJECT_0) << how;
        ::CloseHandle(grandchild);
#else
        EXPECT_TRUE(process_ends(pid)) << how;
#endif
    }
}

#ifdef __linux__
// While it lives, this process adopts the orphans of its descendants, so that it can read how they end.
struct AdoptOrphans {
    AdoptOrphans() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AdoptOrphans(const AdoptOrphans&) = delete;
    AdoptOrphans& operator=(const AdoptOrphans&) = delete;
};

// How the next child of this process to end ended, in wait_process's form; nullopt when there is none.
// The helper's descendants end on their own within 20 s, so the wait is bounded by them.
std::optional<uint32_t> next_child_status() {
    siginfo_t info{};
    while (::waitid(P_ALL, 0, &info, WEXITED) != 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    if (info.si_code == CLD_EXITED)
        return static_cast<uint32_t>(info.si_status);
    return 0x80000000u | static_cast<uint32_t>(info.si_status);
}

TEST(Process, AChildEndsWithAParentThatEndsRightAfterTheStartOrBeforeItsRequest) {
    // Killed by the parent-death signal when the parent ends right after the start returned; ended at
    // once (127) when the parent is gone before the child has asked to be ended with it. A child that
    // went on would end only by itself, after 20 s, with another status.
    const struct {
        const char* name;
        std::vector<std::string> args;
        uint32_t parent_status;
        uint32_t orphan_status;
    } cases[] = {
        {"right after the start", {"parent", "pid", "dies"}, 0x80000000u | SIGKILL, 0x80000000u | SIGKILL},
        {"before the request", {"orphan"}, 0, 127},
    };
    const AdoptOrphans adopt;
    for (const auto& c : cases) {
        TmpDir dir;
        std::vector<std::string> args = c.args;
        if (args.size() > 1)
            args[1] = dir / args[1];
        auto parent = start_process(kChild, args);
        ASSERT_TRUE(parent) << c.name << ": " << parent.error().full();
        EXPECT_EQ(wait_process(*parent).value(), c.parent_status) << c.name;
        EXPECT_EQ(next_child_status(), std::optional<uint32_t>(c.orphan_status)) << c.name;
    }
}
#endif

TEST(Process, StartAndWaitFailures) {
    TmpDir dir;
    auto missing = start_process(dir / "nothing-here", {});
    ASSERT_FALSE(missing);
    ASSERT_TRUE(write_file(dir / "plain.txt", std::string_view("not a program")));
    auto not_executable = start_process(dir / "plain.txt", {});
    ASSERT_FALSE(not_executable);
#ifdef _WIN32
    EXPECT_EQ(missing.error().full(), os_error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(not_executable.error().full(), os_error_text(ERROR_BAD_EXE_FORMAT));
#else
    EXPECT_EQ(missing.error().full(), "No such file or directory");
    EXPECT_EQ(not_executable.error().full(), "Permission denied");
#endif

    auto child = start_process(kChild, {"exit", "0"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_process(*child));
    EXPECT_FALSE(wait_process(*child));  // released after its status was read
}

}  // namespace
}  // namespace vt
