#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace vt {

Result<std::string> current_executable_path() {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0)
        return std::unexpected(last_os_error());
    if (static_cast<size_t>(n) == buf.size())
        return std::unexpected(os_error(ENAMETOOLONG));
    buf.resize(static_cast<size_t>(n));
    return buf;
}

Result<ChildProcess> start_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe (closed on a successful exec).
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(last_os_error());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const auto error = last_os_error();
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(error);
    }
    if (pid == 0) {
        // Only async-signal-safe calls until the exec. The request to be ended with the parent is made
        // before the exec, so that a parent ending at any moment after the fork takes the child along.
#if defined(__linux__)
        end_with_parent_after_fork(parent);
#endif
        ::execve(program.c_str(), argv.data(), environ);
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error(err));
    }
    ChildProcess child;
    child.id_ = pid;
    return child;
}

namespace {

uint32_t exit_status(int status) {
    if (WIFEXITED(status))
        return static_cast<uint32_t>(WEXITSTATUS(status));
    return 0x80000000u | static_cast<uint32_t>(WTERMSIG(status));
}

}  // namespace

Result<uint32_t> wait_process(ChildProcess& child) {
    if (!child.valid())
        return std::unexpected(os_error(ECHILD));
    int status = 0;
    while (::waitpid(static_cast<pid_t>(child.id_), &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(last_os_error());
    }
    child.id_ = -1;
    return exit_status(status);
}

Result<std::optional<uint32_t>> wait_process_for(ChildProcess& child, std::chrono::milliseconds timeout) {
    if (!child.valid())
        return std::unexpected(os_error(ECHILD));
    // waitpid has no time limit of its own: poll, finely at first so that quick exits are seen quickly.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(static_cast<pid_t>(child.id_), &status, WNOHANG);
        if (r < 0 && errno != EINTR)
            return std::unexpected(last_os_error());
        if (r > 0) {
            child.id_ = -1;
            return std::optional<uint32_t>(exit_status(status));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::optional<uint32_t>();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
        step = std::min(step * 2, std::chrono::milliseconds(20));
    }
}

namespace {

// Sends `sig` to a child that has not been released (id -1 once waited for).
Result<void> signal_child(int64_t id, int sig) {
    if (id < 0)
        return std::unexpected(os_error(ECHILD));
    if (::kill(static_cast<pid_t>(id), sig) < 0)
        return std::unexpected(last_os_error());
    return {};
}

}  // namespace

Result<void> ask_process_to_stop(ChildProcess& child) {
    return signal_child(child.id_, SIGTERM);
}

Result<void> kill_process(ChildProcess& child) {
    return signal_child(child.id_, SIGKILL);
}

#if defined(__linux__)
void end_with_parent_after_fork(int parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the request took effect: then this process is already orphaned.
    if (::getppid() != parent)
        ::_exit(127);
}
#endif

}  // namespace vt
