#pragma once
// Blocking HTTP calls through libcurl, the body kept in memory, and the reading of a body as JSON.

#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/run_state.hpp"
#include "platform/error.hpp"

namespace vt {

// Largest answer body taken in; a longer transfer is cut off as soon as it passes this.
inline constexpr size_t kMaxHttpBodyBytes = size_t{4} << 20;

struct HttpRequest {
    std::string url;
    bool post = false;         // GET otherwise
    std::string body;          // POST only
    std::string content_type;  // POST only
    std::string user_agent;
    std::chrono::milliseconds timeout{20000};  // the whole call, connection included
    // When set, the call ends as soon as this flag is up, failing with "interrupted".
    const StopFlag* stop = nullptr;
};

// An HTTP answer of any status.
struct HttpAnswer {
    long status = 0;
    std::string body;
};

// A client whose calls keep their connections open for the next call. Threads may share one: a call
// takes an idle libcurl handle (or makes one) and gives it back afterwards, so calls never wait for
// each other and each handle keeps its own connections.
class HttpAgent {
  public:
    HttpAgent() = default;
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // Fails only when no HTTP answer came (name lookup, connection, TLS, time limit, a body over
    // kMaxHttpBodyBytes, the request's stop flag, …), with libcurl's text or ours. Redirects are followed,
    // and a POST stays a POST with its body.
    Result<HttpAnswer> call(const HttpRequest& request);

  private:
    void* take();
    void give_back(void* handle) noexcept;

    std::mutex lock_;
    std::vector<void*> idle_;  // libcurl easy handles between calls
};

// One call through a client of its own, closed afterwards.
Result<HttpAnswer> http_call(const HttpRequest& request);

// A body as one JSON value, nothing but JSON white space after it, nested at most kJsonMaxDepth deep.
// The error reads "{reader's message} at line {l} column {c}".
std::expected<nlohmann::json, std::string> read_json_body(std::string_view body);

}  // namespace vt
