#pragma once
// Child processes: the running executable's path, starting a program without a shell, and waiting
// for its exit status. Several children may run at the same time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace vt {

// The absolute path of the running executable.
Result<std::string> current_executable_path();

// A started child. Move-only; dropping a handle that was never waited for leaves the child running.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& o) noexcept : id_(o.id_) { o.id_ = -1; }
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        std::swap(id_, o.id_);
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool valid() const { return id_ >= 0; }

  private:
    friend Result<ChildProcess> start_process(const std::string&, const std::vector<std::string>&);
    friend Result<uint32_t> wait_process(ChildProcess&);
    friend Result<std::optional<uint32_t>> wait_process_for(ChildProcess&, std::chrono::milliseconds);
    friend Result<void> kill_process(ChildProcess&);
    friend Result<void> ask_process_to_stop(ChildProcess&);
    int64_t id_ = -1;
};

// Starts the program at `program` (a path; no search, no shell) with `args` after its own name. The
// child inherits the standard streams and the environment. The child never outlives the parent, however
// the parent ends: on Linux it is ended (PR_SET_PDEATHSIG, set before the exec) when the thread that
// started it ends, so children are started from a thread that lives as long as the process; on Windows
// every child is placed in one job object that ends its processes when the parent ends.
Result<ChildProcess> start_process(const std::string& program, const std::vector<std::string>& args);

// Waits, without a time limit, for the child to end and releases it. The status is the exit code; a
// child ended by a signal reports 0x80000000 + the signal number, so that it reads like the crash
// codes of other systems (top bit set).
Result<uint32_t> wait_process(ChildProcess& child);

// Waits at most `timeout` for the child to end. The exit status (as wait_process gives it, and the child
// is released) once it has ended; nullopt while it still runs.
Result<std::optional<uint32_t>> wait_process_for(ChildProcess& child, std::chrono::milliseconds timeout);

// Asks the child to stop as an interrupt would (SIGTERM); it may take its time or ignore it, so it is
// waited for, and ended if need be. On Windows, where a console interrupt already reaches every
// process of the console, nothing is sent.
Result<void> ask_process_to_stop(ChildProcess& child);

// Ends the child at once (SIGKILL; TerminateProcess on Windows). It must still be waited for.
Result<void> kill_process(ChildProcess& child);

#if defined(__linux__)
// What start_process runs in every new child between the fork and the exec (async-signal-safe): asks
// the system to end the child when the thread of `parent` that started it ends, and ends the child at
// once with status 127 when that parent is gone already. Public for the tests, which run it in a child
// whose parent has ended.
void end_with_parent_after_fork(int parent);
#endif

}  // namespace vt
