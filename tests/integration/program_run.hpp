#pragma once
// The program as a user runs it: a child process on the driver stand-in, its streams captured to files
// in a folder of the test's own.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>

#include "platform/win_text.hpp"
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
#ifdef _WIN32
    // The program's streams are in text mode there: its line ends are CR LF.
    std::string text = s.str();
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    }
    return out;
#else
    return s.str();
#endif
}

inline bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

#ifdef _WIN32
// The running program: its process, its id (for the console control event to its process group), and
// the first word of its command line, a text of this run's own (the program ignores that word).
struct ProgramProcess {
    HANDLE handle = nullptr;
    DWORD id = 0;
    std::wstring tag;
};

inline bool ended(const ProgramProcess& p) {
    return ::WaitForSingleObject(p.handle, 0) == WAIT_OBJECT_0;
}

// A console control event reaches only processes that share the caller's console, and Wine gives a test
// run by ctest none (nor can it make one without a display).
inline bool has_console() {
    static const bool has = [] {
        DWORD ids[1];
        return ::GetConsoleProcessList(ids, 1) > 0 || ::AllocConsole();
    }();
    return has;
}

inline bool under_wine() {
    static const bool wine =
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

// Under Wine each Windows process is a Unix process whose command line (in /proc, reached through
// drive Z:) is the Windows one, and which Wine turns SIGINT into a CTRL_C_EVENT for, as the Windows
// program check does from outside. Without a console this is how a test interrupts the program.
inline std::string read_whole(const std::wstring& path) {
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0)
        text.append(buf, n);
    ::CloseHandle(f);
    return text;
}

// The Unix processes under Wine for which `keep(proc folder, pid)` holds.
template <typename Keep>
std::vector<unsigned long> wine_unix_processes(Keep keep) {
    std::vector<unsigned long> pids;
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(L"Z:\\proc\\*", &entry);
    if (find == INVALID_HANDLE_VALUE)
        return pids;
    do {
        const std::wstring name = entry.cFileName;
        if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos)
            continue;
        if (keep(L"Z:\\proc\\" + name))
            pids.push_back(std::wcstoul(name.c_str(), nullptr, 10));
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return pids;
}

// The Unix process of the program started with `tag`, once Wine has given it its command line.
inline std::optional<unsigned long> wine_unix_pid(const ProgramProcess& p) {
    using namespace std::chrono_literals;
    const std::string tag = to_utf8(p.tag);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended(p) && std::chrono::steady_clock::now() < deadline) {
        const auto found = wine_unix_processes([&](const std::wstring& proc) {
            const std::string line = read_whole(proc + L"\\cmdline");
            return line.starts_with(tag) &&
                   (line.size() == tag.size() || line[tag.size()] == '\0' || line[tag.size()] == ' ');
        });
        if (!found.empty())
            return found.front();
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Starts a Unix program through Wine (it runs such programs as they are) and waits for it.
inline void run_unix(const wchar_t* program, std::wstring command) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "cannot start " << to_utf8(program) << ": error " << ::GetLastError();
        return;
    }
    ::WaitForSingleObject(pi.hProcess, 30 * 1000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}

// Sends a Unix signal to each process.
inline void wine_unix_signal(const std::vector<unsigned long>& pids, const char* signal) {
    if (pids.empty())
        return;
    std::wstring command = L"sh -c \"kill -" + to_wide(signal);
    for (unsigned long pid : pids)
        command += L" " + std::to_wstring(pid);
    run_unix(L"Z:\\bin\\sh", command + L"\"");
}

// The interrupt under Wine, SIGINT, which Wine turns into a Ctrl-C by starting a thread from its signal
// handler. On a thread that holds one of Wine's own locks that start can wait for the lock for good (a
// Wine limitation; seen about once in forty runs when the signal met a child's start), so the signal
// goes to a thread that waits for the Wine server with nothing held, when there is one.
inline void wine_unix_interrupt(const std::vector<unsigned long>& pids) {
    for (unsigned long pid : pids) {
        const std::wstring proc = L"Z:\\proc\\" + std::to_wstring(pid);
        unsigned long thread = 0;
        WIN32_FIND_DATAW entry;
        HANDLE find = ::FindFirstFileW((proc + L"\\task\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring tid = entry.cFileName;
                if (tid.empty() || tid.find_first_not_of(L"0123456789") != std::wstring::npos)
                    continue;
                const std::wstring task = proc + L"\\task\\" + tid;
                const std::string status = read_whole(task + L"\\status");
                if (read_whole(task + L"\\wchan") == "anon_pipe_read" &&
                    contains(status, "\nSigBlk:\t0000000000000000\n")) {
                    thread = std::wcstoul(tid.c_str(), nullptr, 10);
                    break;
                }
            } while (::FindNextFileW(find, &entry));
            ::FindClose(find);
        }
        if (thread == 0) {
            wine_unix_signal({pid}, "INT");
            continue;
        }
        // tgkill(2), syscall 234 on x86-64.
        run_unix(L"Z:\\usr\\bin\\perl", L"perl -e \"syscall(234, map { $_ + 0 } @ARGV) == 0 or exit 1\" " +
                                            std::to_wstring(pid) + L" " + std::to_wstring(thread) + L" 2");
    }
}

// Ctrl-Break to the program's own process group on a console; SIGINT, which Wine delivers as Ctrl-C,
// under Wine without one.
inline void interrupt(const ProgramProcess& p) {
    if (under_wine()) {
        if (const auto pid = wine_unix_pid(p))
            wine_unix_interrupt({*pid});
    } else if (has_console()) {
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, p.id);
    }
}

inline bool can_interrupt_program() {
    return under_wine() || has_console();
}
#else
using ProgramProcess = pid_t;

inline bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

inline void interrupt(pid_t pid) {
    ::kill(pid, SIGINT);
}

inline bool can_interrupt_program() {
    return true;
}
#endif

// For the tests whose runs end by an interrupt.
#define VT_SKIP_WITHOUT_INTERRUPTS()                                                                   \
    if (!::vt::can_interrupt_program())                                                                \
    GTEST_SKIP() << "neither a console to deliver a control event to the program through nor Wine to " \
                    "signal it"

// Waits until `ready` holds (or the program has ended, or two minutes have passed), then interrupts it.
inline std::function<void(ProgramProcess, const std::filesystem::path&)> interrupt_when(
    std::function<bool()> ready) {
    return [ready = std::move(ready)](ProgramProcess p, const std::filesystem::path&) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!ready() && !ended(p) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        interrupt(p);
    };
}

// Waits until the program has written `text`, then interrupts it (as interrupt_when).
inline std::function<void(ProgramProcess, const std::filesystem::path&)> interrupt_after(std::string text) {
    return [text = std::move(text)](ProgramProcess p, const std::filesystem::path& out) {
        interrupt_when([&] { return contains(slurp(out), text); })(p, out);
    };
}

#ifdef _WIN32
inline std::wstring quote_argument(const std::wstring& arg) {
    return quote_windows_argument(arg);
}

// This process's environment with `changes` applied, as a block for CreateProcessW. Names are compared
// without case, as Windows does.
inline std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
    auto upper = [](std::wstring s) {
        std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towupper(c); });
        return s;
    };
    std::map<std::wstring, std::wstring> vars;  // upper-case name -> "Name=value"
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
            const std::wstring entry(e);
            const size_t eq = entry.find(L'=', 1);
            vars[upper(entry.substr(0, eq))] = entry;
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, value] : changes) {
        const std::wstring wname = to_wide(name);
        if (value)
            vars[upper(wname)] = wname + L"=" + to_wide(*value);
        else
            vars.erase(upper(wname));
    }
    std::wstring block;
    for (const auto& [key, entry] : vars) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

#endif

// A folder of its own for each test: the captured streams, the tune cache (APPDATA) and any files.
class ProgramRun : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
#ifdef _WIN32
        const unsigned long self = ::GetCurrentProcessId();
#else
        const long self = ::getpid();
#endif
        dir = std::filesystem::temp_directory_path() /
              fmt::format("vt_program_{}_{}_{}", info->test_suite_name(), info->name(), self);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
    }

    // Runs the program; `during` is called with its process id while it runs (with the stdout path).
    Outcome run(std::vector<std::string> args, const EnvChanges& env = {},
                const std::function<void(ProgramProcess, const std::filesystem::path&)>& during = {}) {
        using namespace std::chrono_literals;
        const std::filesystem::path out = dir / "stdout.txt";
        const std::filesystem::path err = dir / "stderr.txt";
        // A wait on the output must not see an earlier run's.
        std::filesystem::remove(out);
        std::filesystem::remove(err);
#ifdef _WIN32
        EnvChanges changes;
        changes["APPDATA"] = dir.string();
        changes["NO_COLOR"] = std::nullopt;
        changes["VESKMINER_INTERNAL"] = std::nullopt;
        for (const auto& [name, value] : env) {
            // The driver comes from the system folder only there, and Wine reads its overrides from the
            // environment it started with, not from the one given here.
            if (name == "LD_LIBRARY_PATH")
                ADD_FAILURE() << "no library path chooses the driver on Windows";
            changes[name] = value;
        }
        std::wstring environment = environment_block(changes);
        static std::atomic<unsigned> runs{0};
        const std::wstring tag =
            L"vt-program-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++runs);
        std::wstring command = tag;
        for (const std::string& a : args)
            command += L" " + quote_argument(to_wide(a));
        const std::wstring program = to_wide(VT_PROGRAM);

        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        auto open_out = [&](const std::filesystem::path& path) {
            return ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        HANDLE out_file = open_out(out);
        HANDLE err_file = open_out(err);
        HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       OPEN_EXISTING, 0, nullptr);
        Outcome o;
        if (out_file == INVALID_HANDLE_VALUE || err_file == INVALID_HANDLE_VALUE ||
            null_in == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot open the program's streams in " << dir;
        } else {
            STARTUPINFOW si{};
            si.cb = sizeof si;
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = null_in;
            si.hStdOutput = out_file;
            si.hStdError = err_file;
            PROCESS_INFORMATION pi{};
            // On a console, a process group of its own for the Ctrl-Break of an interrupt. Not under Wine:
            // a new group starts with Ctrl-C ignored, and SIGINT arrives there as a Ctrl-C.
            const DWORD group = under_wine() ? 0 : CREATE_NEW_PROCESS_GROUP;
            if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | group, environment.data(),
                                  dir.wstring().c_str(), &si, &pi)) {
                ADD_FAILURE() << "cannot start " << VT_PROGRAM << ": error " << ::GetLastError();
            } else {
                ::CloseHandle(pi.hThread);
                // The program's copies are its own; ours would keep the files open.
                ::CloseHandle(out_file);
                ::CloseHandle(err_file);
                ::CloseHandle(null_in);
                out_file = err_file = null_in = INVALID_HANDLE_VALUE;
                if (during)
                    during(ProgramProcess{pi.hProcess, pi.dwProcessId, tag}, out);
                if (::WaitForSingleObject(pi.hProcess, 600 * 1000) != WAIT_OBJECT_0) {
                    ::TerminateProcess(pi.hProcess, 1);
                    ::WaitForSingleObject(pi.hProcess, INFINITE);
                    ADD_FAILURE() << "the program did not end within 600 s";
                }
                DWORD code = 0;
                ::GetExitCodeProcess(pi.hProcess, &code);
                ::CloseHandle(pi.hProcess);
                o.status = static_cast<int>(code);
            }
        }
        for (HANDLE h : {out_file, err_file, null_in}) {
            if (h != INVALID_HANDLE_VALUE)
                ::CloseHandle(h);
        }
        o.out = slurp(out);
        o.err = slurp(err);
        return o;
#else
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
#endif
    }

    std::filesystem::path dir;
};

}  // namespace vt
