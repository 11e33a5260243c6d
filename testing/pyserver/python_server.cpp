#include "testing/pyserver/python_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#ifndef VT_PYTHON
#define VT_PYTHON "python3"
#endif

namespace vt::testing {

namespace {

constexpr const char* kScriptFile = "/script.json";
constexpr const char* kLogFile = "/requests.log";

}  // namespace

Result<std::unique_ptr<PythonServer>> PythonServer::start(const char* script, std::string_view script_json,
                                                          std::string_view what) {
    std::unique_ptr<PythonServer> server(new PythonServer());
    char dir_template[] = "/tmp/vt-pyserver-XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
        return fail("{}: mkdtemp failed", what);
    server->dir_ = dir_template;
    const std::string script_path = server->dir_ + kScriptFile;
    const std::string log_path = server->dir_ + kLogFile;
    std::ofstream(script_path) << script_json;
    std::ofstream(log_path).close();

    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0)
        return fail("{}: pipe failed", what);
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return fail("{}: pipe failed", what);
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            close(fd);
        return fail("{}: fork failed", what);
    }
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        // Isolated mode without site packages: faster to start, and nothing of the user's setup applies;
        // no bytecode files are left in the source tree.
        execlp(VT_PYTHON, "python3", "-I", "-S", "-B", script, script_path.c_str(), log_path.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    server->pid_ = pid;
    server->stdin_fd_ = to_child[1];

    std::string line;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(from_child[0]);
    if (line.rfind("PORT ", 0) != 0)
        return fail("{} did not start: {}", what, line);
    server->port_ = std::stoi(line.substr(5));
    return server;
}

PythonServer::~PythonServer() {
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    if (pid_ > 0) {
        // A server that does not stop on its closed input within a few seconds is killed.
        int status = 0;
        for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            usleep(10 * 1000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (!dir_.empty()) {
        std::remove((dir_ + kScriptFile).c_str());
        std::remove((dir_ + kLogFile).c_str());
        rmdir(dir_.c_str());
    }
}

std::string PythonServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> PythonServer::logged_requests() const {
    std::vector<std::string> out;
    std::ifstream log(dir_ + kLogFile);
    for (std::string line; std::getline(log, line);)
        out.push_back(std::move(line));
    return out;
}

}  // namespace vt::testing
