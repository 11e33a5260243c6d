#pragma once
// A test peer written in Python, started for one test: the script gets its scripted answers and its
// request log (files in a folder of its own) as arguments, binds 127.0.0.1 on a free port, prints
// "PORT n" and stops when its standard input closes, so it never outlives the process that started it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vt::testing {

// On Windows `pid` and `stdin_fd` hold the process and pipe HANDLEs (kernel handles keep their value in
// 32 bits).
struct ServerProcess {
    int pid = -1;
    int stdin_fd = -1;  // closing it asks the server to stop
    int port = 0;
};

// A fresh folder for a server's script and request log under the system's temporary folder, named
// `name`-XXXXXX.
Result<std::string> make_server_dir(const std::string& name);

Result<ServerProcess> start_python_server(const char* python, const char* script,
                                          const std::string& script_path, const std::string& log_path,
                                          std::string_view what);

// Closes the server's input, waits up to `grace` for it to end, then kills it.
void stop_python_server(ServerProcess& server, std::chrono::milliseconds grace);

class PythonServer {
  public:
    // Runs `script` with `script_json` as its script; `what` names the server in messages.
    static Result<std::unique_ptr<PythonServer>> start(const char* script, std::string_view script_json,
                                                       std::string_view what);
    // Closes the server's input, waits a few seconds for it to end, kills it otherwise, and removes
    // its folder.
    ~PythonServer();
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    int port() const { return process_.port; }
    // "http://127.0.0.1:{port}"
    std::string url() const;
    // One JSON text per request received so far, in order.
    std::vector<std::string> logged_requests() const;

  private:
    PythonServer() = default;
    ServerProcess process_;
    std::string dir_;
};

}  // namespace vt::testing
