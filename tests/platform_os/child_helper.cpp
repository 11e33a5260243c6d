// Child side of the process tests; the first argument names what to do. Arguments arrive as UTF-8 on
// every system, as the program's own do.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/program_args.hpp"
#include "platform/signals.hpp"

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
std::atomic<int> stop_signals{0};
void count_stop_signal(int) {
    stop_signals.fetch_add(1);
}

// A console of this process's own, so that the events reach no other process; then the first event
// must reach the handler and the second end the process.
int ctrl_event_twice(DWORD event) {
    ::FreeConsole();
    if (!::AllocConsole() || !vt::install_stop_handler(count_stop_signal))
        return 2;
    if (!::GenerateConsoleCtrlEvent(event, 0))
        return 3;
    for (int i = 0; i < 500 && stop_signals.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stop_signals.load() != 1)
        return 4;
    ::GenerateConsoleCtrlEvent(event, 0);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 5;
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
#endif
        volatile int* nowhere = nullptr;
        *nowhere = 1;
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
    if (mode == "parent" && args.size() == 3) {
        // Starts a child that writes the file and then waits, and waits itself until it is ended.
        vt::end_with_parent();
        const vt::Result<std::string> self = vt::current_executable_path();
        if (!self)
            return 70;
        auto child = vt::start_process(*self, {"grandchild", args[2]});
        if (!child)
            return 70;
        std::this_thread::sleep_for(std::chrono::seconds(20));
        return 71;
    }
    if (mode == "grandchild" && args.size() == 3) {
        vt::end_with_parent();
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
#ifdef _WIN32
    if (mode == "ctrl-c")
        return ctrl_event_twice(CTRL_C_EVENT);
#endif
    return 64;
}
