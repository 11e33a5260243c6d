#pragma once
// Starts and stops the fake JSON-RPC bridge (fakebridge.py) for one test.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "testing/pyserver/python_server.hpp"

namespace vt::testing {

// Answer forms of the script (see fakebridge.py).
nlohmann::json rpc_result(nlohmann::json result);
nlohmann::json rpc_error(int64_t code, std::string message);
nlohmann::json rpc_error(int64_t code, std::string message, nlohmann::json data);
nlohmann::json raw_answer(int status, std::string body);

struct BridgeRequest {
    std::string method;  // the HTTP method
    std::string path;
    int peer_port = 0;  // the client's port: calls on one connection share it
    std::string content_type;
    std::string user_agent;
    std::string body;
};

class FakeBridge {
  public:
    // `methods` maps a method name to its answers, taken in order, the last one repeated.
    static Result<std::unique_ptr<FakeBridge>> start(const nlohmann::json& methods);
    ~FakeBridge();  // stops the server and waits for it

    FakeBridge(const FakeBridge&) = delete;
    FakeBridge& operator=(const FakeBridge&) = delete;

    // "http://127.0.0.1:{port}"
    std::string url() const;
    // Every request received so far, in order.
    std::vector<BridgeRequest> requests() const;
    // The parsed bodies of the calls of one method, in order.
    std::vector<nlohmann::json> calls(std::string_view method) const;

  private:
    FakeBridge() = default;
    std::unique_ptr<PythonServer> server_;
};

// A port on 127.0.0.1 where nothing listens. Its socket stays bound, never listening, while this
// lives: no other program can take the port meanwhile, and every connection to it is refused.
class UnusedLocalPort {
  public:
    UnusedLocalPort();
    ~UnusedLocalPort();

    UnusedLocalPort(const UnusedLocalPort&) = delete;
    UnusedLocalPort& operator=(const UnusedLocalPort&) = delete;

    // "http://127.0.0.1:{port}"
    std::string url() const;

  private:
    intptr_t socket_ = -1;
    int port_ = 0;
};

}  // namespace vt::testing
