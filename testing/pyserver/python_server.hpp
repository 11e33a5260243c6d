#pragma once
// A test peer written in Python, started for one test: the script gets its scripted answers and its
// request log (files in a folder of its own) as arguments, binds 127.0.0.1 on a free port, prints
// "PORT n" and stops when its standard input closes, so it never outlives the process that started it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vt::testing {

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

    int port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string url() const;
    // One JSON text per request received so far, in order.
    std::vector<std::string> logged_requests() const;

  private:
    PythonServer() = default;
    int pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
    std::string dir_;
};

}  // namespace vt::testing
