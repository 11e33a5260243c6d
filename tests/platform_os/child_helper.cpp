// Child side of the process tests; the first argument names what to do. Arguments arrive as UTF-8 on
// every system, as the program's own do.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/console.hpp"
#include "platform/console_mode.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/program_args.hpp"
#include "platform/signals.hpp"
#include "tests/platform_os/tmp_dir.hpp"
#ifdef _WIN32
#include "platform/win_text.hpp"
#endif

namespace {

bool exists(const std::string& path) {
    return vt::read_file_bytes(path).has_value();
}

// Waits for the file to appear, at most 20 s.
bool await_file(const std::string& path) {
    for (int i = 0; i < 2000; ++i) {
        if (exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

#ifdef _WIN32
std::atomic<int> interrupts{0};
std::atomic<int> terminations{0};
void count_stop_signal(int sig) {
    (sig == SIGTERM ? terminations : interrupts).fetch_add(1);
}

// Waits up to 5 s for the counter to reach `n`.
bool reaches(const std::atomic<int>& counter, int n) {
    for (int i = 0; i < 500 && counter.load() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return counter.load() == n;
}

// A console of this process's own, so that the events reach no other process; then the first event
// must reach the handler and the second end the process.
int ctrl_event_twice(DWORD event) {
    ::FreeConsole();
    if (!::AllocConsole() || !vt::install_stop_handler(count_stop_signal))
        return 2;
    if (!::GenerateConsoleCtrlEvent(event, 0))
        return 3;
    if (!reaches(interrupts, 1))
        return 4;
    ::GenerateConsoleCtrlEvent(event, 0);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 5;
}

// The events the system cannot be asked for from inside a program, handed to the routine directly:
// Ctrl+Break is an interrupt, closing the console a termination, each kind one-shot on its own. Ends
// through the second interrupt.
int console_events() {
    using vt::signals_testing::deliver_console_event;
    if (deliver_console_event(CTRL_BREAK_EVENT))
        return 2;  // taken before any handler was installed
    if (!vt::install_stop_handler(count_stop_signal))
        return 3;
    if (!deliver_console_event(CTRL_BREAK_EVENT) || interrupts.load() != 1 || terminations.load() != 0)
        return 4;
    if (deliver_console_event(0x7f))
        return 5;  // not an event of ours
    // The system ends the process once the close routine returns: the routine holds its thread.
    std::thread([] { deliver_console_event(CTRL_CLOSE_EVENT); }).detach();
    if (!reaches(terminations, 1) || interrupts.load() != 1)
        return 6;
    deliver_console_event(CTRL_C_EVENT);  // the interrupt's second event
    return 7;
}

bool has_vt(vt::StdStream s) {
    const std::optional<uint32_t> mode = vt::console_get_mode(s);
    return mode && (*mode & vt::kEnableVirtualTerminalProcessing) != 0;
}

// The console services on the console this process was started in, then with the standard output
// moved to a file and to the NUL device. The exit code names the first check that failed.
int console_checks() {
    using vt::StdStream;
    DWORD ignored = 0;
    if (!::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &ignored) ||
        !::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &ignored))
        return 2;  // started without a console
    if (!vt::stdout_is_terminal() || !vt::stderr_is_terminal())
        return 10;
    const std::optional<uint32_t> mode = vt::console_get_mode(StdStream::output);
    if (!mode)
        return 11;
    // From a console without escape processing, both streams get it.
    const uint32_t plain = *mode & ~vt::kEnableVirtualTerminalProcessing;
    if (!vt::console_set_mode(StdStream::output, plain) || !vt::console_set_mode(StdStream::error, plain) ||
        has_vt(StdStream::output) || has_vt(StdStream::error))
        return 12;
    if (!vt::enable_vt_mode() || !has_vt(StdStream::output) || !has_vt(StdStream::error))
        return 13;
    vt::console_use_utf8();
    if (::GetConsoleOutputCP() != CP_UTF8)
        return 14;

    // The standard output in a file, the standard error stream still on the console.
    const vt::testing_support::TmpDir dir;
    HANDLE f = ::CreateFileW(vt::to_wide(dir / "stdout").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE || !::SetStdHandle(STD_OUTPUT_HANDLE, f))
        return 20;
    if (vt::stdout_is_terminal() || !vt::stderr_is_terminal())
        return 21;
    if (vt::console_get_mode(StdStream::output) || vt::console_set_mode(StdStream::output, plain))
        return 22;
    if (!vt::console_set_mode(StdStream::error, plain) || has_vt(StdStream::error))
        return 23;
    if (!vt::enable_vt_mode() || !has_vt(StdStream::error))
        return 24;

    // The NUL device is a character device, but no console.
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE || !::SetStdHandle(STD_OUTPUT_HANDLE, nul))
        return 30;
    ::CloseHandle(f);
    if (vt::stdout_is_terminal() || vt::console_get_mode(StdStream::output) || !vt::enable_vt_mode())
        return 31;
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const vt::ProgramArgs program_args(argc, argv);
    const std::vector<std::string> args(program_args.argv(), program_args.argv() + program_args.argc());
    if (args.size() < 2)
        return 64;
    const std::string& mode = args[1];
    if (mode == "exit" && args.size() == 3)
        return std::atoi(args[2].c_str());
    if (mode == "abort")
        std::abort();
    if (mode == "crash") {
#ifdef _WIN32
        // Ends the process with the exception's code at once, as the system does after its error
        // report, without the report's dialog or Wine's debugger.
        ::SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
        volatile int* nowhere = nullptr;
        *nowhere = 1;
#else
        // The default action of a real segmentation fault, even where a sanitizer's handler would
        // report it and exit instead.
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
#endif
        return 0;
    }
    if (mode == "args" && args.size() >= 3) {
        // Every argument after the output path, one per line.
        std::string lines;
        for (size_t i = 3; i < args.size(); ++i)
            lines += args[i] + "\n";
        return vt::write_file(args[2], lines) ? 0 : 65;
    }
    if (mode == "env" && args.size() == 4) {
        const std::optional<std::string> v = vt::env_get(args[2]);
        return v && *v == args[3] ? 0 : 1;
    }
    if (mode == "say" && args.size() == 3) {
        std::fputs(args[2].c_str(), stdout);
        return 0;
    }
    if (mode == "await" && args.size() == 4) {
        // Exits with the given code once the file exists; 99 when it never appears.
        return await_file(args[2]) ? std::atoi(args[3].c_str()) : 99;
    }
    if (mode == "parent" && args.size() == 4) {
        // Starts a child that writes the file and then waits. "killed": waits itself until it is
        // ended; "returns": returns from main once the file ".go" beside it appears; "dies": ends with
        // SIGKILL as soon as the start has returned.
        const vt::Result<std::string> self = vt::current_executable_path();
        if (!self)
            return 70;
        auto child = vt::start_process(*self, {"grandchild", args[2]});
        if (!child)
            return 70;
        if (args[3] == "returns")
            return await_file(args[2] + ".go") ? 0 : 99;
#ifndef _WIN32
        if (args[3] == "dies")
            ::raise(SIGKILL);
#endif
        std::this_thread::sleep_for(std::chrono::seconds(20));
        return 71;
    }
    if (mode == "grandchild" && args.size() == 3) {
#ifdef _WIN32
        const unsigned long pid = ::GetCurrentProcessId();
#else
        const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
        // Written whole under another name first, so that the reader never sees half of it.
        if (!vt::write_file(args[2] + ".tmp", std::to_string(pid)) ||
            !vt::rename_replace(args[2] + ".tmp", args[2]))
            return 72;
        std::this_thread::sleep_for(std::chrono::seconds(20));
        return 73;
    }
#ifdef __linux__
    if (mode == "orphan") {
        // Forks a child and ends at once. The child waits until it has been re-parented and only then
        // makes the request to be ended with its parent, as a new child whose parent ends between the
        // fork and that request would: it must end there with status 127 (0 means it went on).
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0)
            return 74;
        if (pid > 0)
            ::_exit(0);
        for (int i = 0; i < 20000 && ::getppid() == parent; ++i)
            ::usleep(1000);
        if (::getppid() == parent)
            ::_exit(75);
        vt::end_with_parent_after_fork(parent);
        ::_exit(0);
    }
#endif
#ifdef _WIN32
    if (mode == "ctrl-c")
        return ctrl_event_twice(CTRL_C_EVENT);
    if (mode == "ctrl-break")
        return ctrl_event_twice(CTRL_BREAK_EVENT);
    if (mode == "console-events")
        return console_events();
    if (mode == "console")
        return console_checks();
#endif
    return 64;
}
