#include "pool/bridge_client.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "pool/http.hpp"

namespace vt {
namespace {

using nlohmann::json;

constexpr size_t kBodyShownChars = 200;

// The first `n` characters of a body; a body that is not UTF-8 cannot be read and shows as empty.
std::string first_chars(std::string_view body, size_t n) {
    if (!utf8_valid(body))
        return {};
    size_t end = 0;
    for (size_t chars = 0; chars < n && end < body.size(); ++chars)
        end += utf8_sequence_len(body, end);
    return std::string(body.substr(0, end));
}

int64_t rpc_code(const json& error) {
    auto it = error.find("code");
    if (it == error.end() || !it->is_number_integer())
        return 0;
    if (it->is_number_unsigned()) {
        uint64_t v = it->get<uint64_t>();
        return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : 0;
    }
    return it->get<int64_t>();
}

BridgeResult<json> classify(const Result<HttpAnswer>& outcome) {
    if (!outcome)
        return std::unexpected(JobSourceError::network(outcome.error().full()));
    if (outcome->status >= 400)
        return std::unexpected(JobSourceError::network(fmt::format(
            "HTTP {}: {}", outcome->status, peer_text(first_chars(outcome->body, kBodyShownChars)))));
    auto read = read_json_body(outcome->body);
    if (!read)
        return std::unexpected(JobSourceError::network(
            fmt::format("JSON illisible: Failed to read JSON: {}", peer_text(read.error()))));
    json answer = std::move(*read);
    if (answer.is_object()) {
        if (auto error = answer.find("error"); error != answer.end() && !error->is_null()) {
            if (!error->is_object())
                return std::unexpected(JobSourceError::rpc(0, "", nullptr));
            auto message = error->find("message");
            auto data = error->find("data");
            return std::unexpected(JobSourceError::rpc(
                rpc_code(*error),
                message != error->end() && message->is_string() ? message->get<std::string>() : "",
                data != error->end() ? *data : json(nullptr)));
        }
        if (auto result = answer.find("result"); result != answer.end())
            return std::move(*result);
    }
    return std::unexpected(JobSourceError::network("réponse sans result"));
}

}  // namespace

JobSourceError JobSourceError::rpc(int64_t code, std::string message, json data) {
    return {Kind::Rpc, std::move(message), std::move(data), code};
}

JobSourceError JobSourceError::network(std::string text) {
    return {Kind::Network, std::move(text), nullptr, 0};
}

JobSourceError JobSourceError::unsigned_job(std::string text) {
    return {Kind::Unsigned, std::move(text), nullptr, 0};
}

std::string JobSourceError::display() const {
    switch (kind) {
        case Kind::Rpc:
            return fmt::format("RPC {}: {}", code, peer_text(message));
        case Kind::Network:
            return fmt::format("network: {}", message);
        case Kind::Unsigned:
            return fmt::format("unsigned job: {}", message);
    }
    return message;
}

BridgeClientHandle bridge_client_new(std::string url, std::string address, std::string worker,
                                     std::chrono::milliseconds time_limit, uint8_t lane) {
    auto client = std::make_shared<BridgeClient>();
    client->url = std::move(url);
    client->address = std::move(address);
    client->worker = std::move(worker);
    client->time_limit = time_limit;
    client->lane = lane;
    return client;
}

std::string compact_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

BridgeResult<json> rpc_call(BridgeClient& client, std::string_view method, const json& params) {
    uint64_t id = client.next_id.fetch_add(1);
    // json objects keep their members in name order, so the body reads id, jsonrpc, method, params.
    json body = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
    HttpRequest request;
    request.url = client.url;
    request.post = true;
    request.body = compact_json(body);
    request.content_type = "application/json";
    request.timeout = client.time_limit;
    return classify(client.agent.call(request));
}

std::string display_trimmed(const json& value) {
    std::string text = compact_json(value);
    size_t from = text.find_first_not_of('"');
    if (from == std::string::npos)
        return {};
    size_t to = text.find_last_not_of('"');
    return text.substr(from, to - from + 1);
}

void BridgeClock::stop_aware_wait(std::chrono::milliseconds time, const StopFlag& stop) {
    constexpr std::chrono::milliseconds step(50);
    if (time <= std::chrono::milliseconds::zero())
        return;
    if (time < step) {
        std::this_thread::sleep_for(time);
        return;
    }
    // Elapsed time is compared in whole milliseconds: no deadline arithmetic that a huge wait could
    // overflow.
    MonoTime start = mono_now();
    while (!flag_up(stop)) {
        auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - start);
        if (passed >= time)
            return;
        std::this_thread::sleep_for(std::min(step, time - passed));
    }
}

}  // namespace vt
