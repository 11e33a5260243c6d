#include "testing/fakebridge/fake_bridge.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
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
    auto dir = make_server_dir("vt-fakebridge");
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    bridge->dir_ = *dir;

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
        std::error_code ignored;
        std::filesystem::remove(dir_, ignored);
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
        out.push_back({j["content_type"], j["user_agent"], j["body"]});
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
#ifdef _WIN32
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);  // counted: one per call, ended below
    const SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    const int fd = sock == INVALID_SOCKET ? -1 : 0;
#else
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int sock = fd;
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
#ifdef _WIN32
    if (fd >= 0)
        closesocket(sock);
    ::WSACleanup();
#else
    if (fd >= 0)
        close(fd);
#endif
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace vt::testing
