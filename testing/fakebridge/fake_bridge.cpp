#include "testing/fakebridge/fake_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "testing/pyserver/python_server.hpp"

#ifndef VT_FAKEBRIDGE_SCRIPT
#error "VT_FAKEBRIDGE_SCRIPT must name fakebridge.py"
#endif
#ifndef VT_FAKEBRIDGE_PYTHON
#define VT_FAKEBRIDGE_PYTHON "python3"
#endif

namespace vt::testing {

using nlohmann::json;

json rpc_result(json result) {
    return {{"result", std::move(result)}};
}

json rpc_error(int64_t code, std::string message) {
    return {{"error", {{"code", code}, {"message", std::move(message)}}}};
}

json rpc_error(int64_t code, std::string message, json data) {
    return {{"error", {{"code", code}, {"message", std::move(message)}, {"data", std::move(data)}}}};
}

json raw_answer(int status, std::string body) {
    return {{"status", status}, {"body", std::move(body)}};
}

Result<std::unique_ptr<FakeBridge>> FakeBridge::start(const json& methods) {
    std::unique_ptr<FakeBridge> bridge(new FakeBridge());
    char dir_template[] = "/tmp/vt-fakebridge-XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
        return fail("mkdtemp failed");
    bridge->dir_ = dir_template;

    std::string script_path = bridge->dir_ + "/script.json";
    std::string log_path = bridge->dir_ + "/requests.log";
    std::ofstream(script_path) << json{{"methods", methods}}.dump();
    std::ofstream(log_path).close();

    auto server =
        start_python_server(VT_FAKEBRIDGE_PYTHON, VT_FAKEBRIDGE_SCRIPT, script_path, log_path, "fake bridge");
    if (!server)
        return std::unexpected(std::move(server.error()));
    bridge->pid_ = server->pid;
    bridge->stdin_fd_ = server->stdin_fd;
    bridge->port_ = server->port;
    return bridge;
}

FakeBridge::~FakeBridge() {
    ServerProcess server{pid_, stdin_fd_, port_};
    // A server that does not stop on its closed input within a few seconds is killed.
    stop_python_server(server, std::chrono::milliseconds(5000));
    if (!dir_.empty()) {
        std::remove((dir_ + "/script.json").c_str());
        std::remove((dir_ + "/requests.log").c_str());
        rmdir(dir_.c_str());
    }
}

std::string FakeBridge::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<BridgeRequest> FakeBridge::requests() const {
    std::vector<BridgeRequest> out;
    std::ifstream log(dir_ + "/requests.log");
    std::string line;
    while (std::getline(log, line)) {
        auto j = json::parse(line);
        out.push_back(
            {j["method"], j["path"], j["peer_port"], j["content_type"], j["user_agent"], j["body"]});
    }
    return out;
}

std::vector<json> FakeBridge::calls(std::string_view method) const {
    std::vector<json> out;
    for (const auto& r : requests()) {
        json call = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
        if (call.is_object() && call.value("method", "") == method)
            out.push_back(std::move(call));
    }
    return out;
}

std::string unused_local_url() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace vt::testing
