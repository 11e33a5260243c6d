#pragma once
// Starts and stops the fake pool website (fakesite.py) for one test.

#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "testing/pyserver/python_server.hpp"

namespace vt::testing {

struct SiteRoute {
    std::string method = "GET";
    std::string path;
    int status = 200;
    std::string body;
    std::string body_hex;  // raw bytes in place of `body` when not empty
    std::string content_type = "application/json";
    size_t pad_to = 0;     // the body followed by spaces up to this many bytes
    bool endless = false;  // the body, then spaces without end and without a declared length
    int trickle_ms = 0;    // the body written one byte at a time, this many ms apart
};

struct SiteRequest {
    std::string method;
    std::string path;
    std::string user_agent;
    std::string content_type;
    std::string body;
};

class FakeSite {
  public:
    // Starts the server on 127.0.0.1 at a free port with these routes.
    static Result<std::unique_ptr<FakeSite>> start(const std::vector<SiteRoute>& routes);
    ~FakeSite();  // stops the server and waits for it

    FakeSite(const FakeSite&) = delete;
    FakeSite& operator=(const FakeSite&) = delete;

    // "http://127.0.0.1:{port}"
    std::string url() const;
    int port() const;
    // The requests answered so far, in order.
    std::vector<SiteRequest> requests() const;

  private:
    FakeSite() = default;
    std::unique_ptr<PythonServer> server_;
};

}  // namespace vt::testing
