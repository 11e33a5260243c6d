#include "pool/http.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include <curl/curl.h>
#include <fmt/format.h>

#include "pool/peer_json.hpp"

namespace vt {
namespace {

using nlohmann::json;

struct BodySink {
    std::string* body;
    bool over_limit = false;
};

// libcurl is C: nothing may be thrown through it.
size_t append_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    if (n > kMaxHttpBodyBytes - sink->body->size()) {
        sink->over_limit = true;
        return 0;  // ends the transfer here
    }
    try {
        sink->body->append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

// Ends the transfer once the caller's stop flag is up. libcurl calls it from the start of the call,
// often while data flows, and about once a second while none does.
int stop_when_flagged(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return flag_up(*static_cast<const StopFlag*>(user)) ? 1 : 0;
}

// A body as the JSON reader's input, counting the bytes taken: when the reader starts a container, its
// bracket is the last byte taken, which names the place of one that is too deep.
class CountedInput {
  public:
    using char_type = char;

    CountedInput(std::string_view text, size_t& taken) : text_(text), taken_(&taken) {}

    std::char_traits<char>::int_type get_character() noexcept {
        if (*taken_ >= text_.size())
            return std::char_traits<char>::eof();
        return std::char_traits<char>::to_int_type(text_[(*taken_)++]);
    }

  private:
    std::string_view text_;
    size_t* taken_;
};

// The reader's text without its "[json.exception.…] " tag and, for a syntax error, without the position
// that it spells its own way.
std::string reader_message(const json::exception& e) {
    std::string_view what = e.what();
    if (size_t tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != what.npos)
        what.remove_prefix(tag_end + 2);
    if (what.starts_with("parse error")) {
        if (size_t colon = what.find(": "); colon != what.npos)
            what.remove_prefix(colon + 2);
    }
    return std::string(what);
}

// nlohmann's DOM builder with a nesting bound: a too deep container stops the reading.
class BoundedDom {
  public:
    // `taken`: how many bytes of `text` the reader has taken so far.
    BoundedDom(json& root, std::string_view text, const size_t& taken)
        : dom_(root, /*allow_exceptions=*/false), text_(text), taken_(taken) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(size_t n) { return enter() && dom_.start_object(n); }
    bool key(json::string_t& v) { return dom_.key(v); }
    bool end_object() {
        nesting_.leave();
        return dom_.end_object();
    }
    bool start_array(size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        nesting_.leave();
        return dom_.end_array();
    }
    // The parser hands its full position, the interface only promises an offset.
    template <typename Position>
    bool parse_error(Position position, const std::string&, const json::exception& e) {
        if constexpr (std::is_class_v<Position>)
            error_ = fmt::format("{} at line {} column {}", reader_message(e), position.lines_read + 1,
                                 position.chars_read_current_line);
        else
            error_ = fmt::format("{} at byte {}", reader_message(e), position);
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    bool enter() {
        if (nesting_.enter())
            return true;
        error_ = "recursion limit exceeded" + json_position_suffix(text_, taken_);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::string_view text_;
    const size_t& taken_;
    JsonNesting nesting_;
    std::string error_;
};

}  // namespace

HttpAgent::~HttpAgent() {
    for (void* h : idle_)
        curl_easy_cleanup(h);
}

void* HttpAgent::take() {
    {
        std::lock_guard hold(lock_);
        if (!idle_.empty()) {
            void* h = idle_.back();
            idle_.pop_back();
            return h;
        }
    }
    // curl_global_init is not thread-safe on every build: once per process.
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_easy_init();
}

void HttpAgent::give_back(void* h) noexcept {
    // Reset drops the finished call's settings and buffers; the open connections stay.
    curl_easy_reset(h);
    try {
        std::lock_guard hold(lock_);
        idle_.push_back(h);
        return;
    } catch (...) {
    }
    curl_easy_cleanup(h);
}

Result<HttpAnswer> HttpAgent::call(const HttpRequest& request) {
    CURL* h = take();
    if (h == nullptr)
        return fail("HTTP client could not be created");
    auto returned = [this](CURL* handle) { give_back(handle); };
    std::unique_ptr<CURL, decltype(returned)> handle(h, returned);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);

    HttpAnswer answer;
    BodySink sink{&answer.body};
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    if (!request.user_agent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    // libcurl takes a long (32 bits on Windows) and reads 0 as no limit: a longer limit is cut to what
    // fits, a shorter one raised to 1 ms.
    const long limit_ms =
        static_cast<long>(std::clamp<int64_t>(request.timeout.count(), 1, std::numeric_limits<long>::max()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The URL comes from the command line or a website: plain web protocols only, also on redirects. A
    // libcurl that cannot restrict them (older than 7.85) would follow any scheme: no call is made.
    for (CURLoption restriction : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
        if (CURLcode set = curl_easy_setopt(h, restriction, "http,https"); set != CURLE_OK)
            return fail("HTTP client: this libcurl cannot restrict a call to http and https: {}",
                        curl_easy_strerror(set));
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A JSON-RPC call or a registration means nothing as a GET without its body, whatever the status.
    curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    // A declared length over the bound is refused before any of the body arrives.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxHttpBodyBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (request.stop != nullptr) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_when_flagged);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.stop);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.post) {
        std::string content_type = "Content-Type: " + request.content_type;
        headers.reset(curl_slist_append(nullptr, content_type.c_str()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return fail("interrupted");
    if (sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED)
        return fail("answer body over {} MiB: transfer aborted", kMaxHttpBodyBytes >> 20);
    if (rc != CURLE_OK)
        return fail("{}", error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

Result<HttpAnswer> http_call(const HttpRequest& request) {
    HttpAgent agent;
    return agent.call(request);
}

std::expected<json, std::string> read_json_body(std::string_view body) {
    json value;
    size_t taken = 0;
    BoundedDom dom(value, body, taken);
    // The reader reports its own errors to `dom`; whatever it may still throw (memory) is an
    // unreadable body too, never an exception through the caller's thread.
    try {
        nlohmann::detail::parser<json, CountedInput> reader(CountedInput(body, taken), nullptr,
                                                            /*allow_exceptions=*/true);
        if (reader.sax_parse(&dom, /*strict=*/true))
            return value;
    } catch (const json::exception& e) {
        return std::unexpected(reader_message(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::unexpected(dom.error());
}

}  // namespace vt
