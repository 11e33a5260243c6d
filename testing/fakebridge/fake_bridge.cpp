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

#ifndef VT_FAKEBRIDGE_SCRIPT
#error "VT_FAKEBRIDGE_SCRIPT must name fakebridge.py"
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
    auto server = PythonServer::start(VT_FAKEBRIDGE_SCRIPT, json{{"methods", methods}}.dump(), "fake bridge");
    if (!server)
        return std::unexpected(std::move(server.error()));
    std::unique_ptr<FakeBridge> bridge(new FakeBridge());
    bridge->server_ = std::move(*server);
    return bridge;
}

FakeBridge::~FakeBridge() = default;

std::string FakeBridge::url() const {
    return server_->url();
}

std::vector<BridgeRequest> FakeBridge::requests() const {
    std::vector<BridgeRequest> out;
    for (const std::string& line : server_->logged_requests()) {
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

UnusedLocalPort::UnusedLocalPort() {
#ifdef _WIN32
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);  // counted: one per port, ended by the destructor
    const SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET)
        return;
#else
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return;
#endif
    socket_ = static_cast<intptr_t>(sock);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

UnusedLocalPort::~UnusedLocalPort() {
#ifdef _WIN32
    if (socket_ != -1)
        closesocket(static_cast<SOCKET>(socket_));
    ::WSACleanup();
#else
    if (socket_ != -1)
        close(static_cast<int>(socket_));
#endif
}

std::string UnusedLocalPort::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vt::testing
