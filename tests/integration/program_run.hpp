#pragma once
// The program as a user runs it: a child process on the driver stand-in, its streams captured to files
// in a folder of the test's own.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vt {

// Unset when the value is absent.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The common part of a mining run that needs no network: pool given with its pin and token, a worker
// account, no dev fee on an internal rig.
inline std::vector<std::string> mining_args(std::vector<std::string> more) {
    std::vector<std::string> args = {"--pool",
                                     "127.0.0.1:9",
                                     "--pool-cert-sha256",
                                     std::string(64, 'a'),
                                     "--token",
                                     "lane-token",
                                     "--account",
                                     "w1.rig",
                                     "--no-dev-fee",
                                     "--color",
                                     "never"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}
inline const EnvChanges kInternalRig = {{"VESKMINER_INTERNAL", "1"}};
// Two 8.6 cards: no y7s checks, and the automatic fast86 validation fails at once (no fast86 kernels
// in this build).
inline const EnvChanges kTwoSm86 = {{"VESKMINER_INTERNAL", "1"}, {"SOFTGPU_DEVICES", "86:2,86:2"}};

struct Outcome {
    int status = -1;  // the exit code, or 128 + the signal
    std::string out;
    std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

inline bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Waits until `ready` holds (or the program has ended, or two minutes have passed), then interrupts it.
inline std::function<void(pid_t, const std::filesystem::path&)> interrupt_when(std::function<bool()> ready) {
    return [ready = std::move(ready)](pid_t pid, const std::filesystem::path&) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!ready() && !ended(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ::kill(pid, SIGINT);
    };
}

// Waits until the program has written `text`, then interrupts it (as interrupt_when).
inline std::function<void(pid_t, const std::filesystem::path&)> interrupt_after(std::string text) {
    return [text = std::move(text)](pid_t pid, const std::filesystem::path& out) {
        interrupt_when([&] { return contains(slurp(out), text); })(pid, out);
    };
}

// A folder of its own for each test: the captured streams, the tune cache (APPDATA) and any files.
class ProgramRun : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::temp_directory_path() /
              fmt::format("vt_program_{}_{}_{}", info->test_suite_name(), info->name(), ::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs the program; `during` is called with its process id while it runs (with the stdout path).
    Outcome run(std::vector<std::string> args, const EnvChanges& env = {},
                const std::function<void(pid_t, const std::filesystem::path&)>& during = {}) {
        using namespace std::chrono_literals;
        const std::filesystem::path out = dir / "stdout.txt";
        const std::filesystem::path err = dir / "stderr.txt";
        // A wait on the output must not see an earlier run's.
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        pid_t pid = ::fork();
        if (pid > 0)
            ::setpgid(pid, pid);
        if (pid == 0) {
            // A group of its own, so that a run that hangs is ended with its validation children.
            ::setpgid(0, 0);
            ::setenv("APPDATA", dir.c_str(), 1);
            ::unsetenv("NO_COLOR");
            ::unsetenv("VESKMINER_INTERNAL");
            for (const auto& [name, value] : env) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
            }
            std::FILE* o = std::freopen(out.c_str(), "w", stdout);
            std::FILE* e = std::freopen(err.c_str(), "w", stderr);
            if (!o || !e)
                ::_exit(120);
            std::vector<char*> argv;
            std::string program = VT_PROGRAM;
            argv.push_back(program.data());
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(121);
        }
        if (during) {
            // A throwing check must not leave the program (and its children) running past the test.
            try {
                during(pid, out);
            } catch (...) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                throw;
            }
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 600s;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not end within 600 s";
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        Outcome o;
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.out = slurp(out);
        o.err = slurp(err);
        return o;
    }

    std::filesystem::path dir;
};

}  // namespace vt
