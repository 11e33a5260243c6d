#pragma once
// Starts a test peer written in Python: the script gets its scripted answers and its request log as
// arguments, binds 127.0.0.1 on a free port, prints "PORT n" and stops when its standard input closes.

#include <chrono>
#include <string>
#include <string_view>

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

}  // namespace vt::testing
