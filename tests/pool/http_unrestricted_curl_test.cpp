// The HTTP client on a libcurl that knows no protocol restriction (one older than 7.85): this program
// is linked with -Wl,--wrap=curl_easy_setopt, so every option the client sets passes through here.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include <curl/curl.h>

#include "pool/http.hpp"
#include "testing/fakesite/fake_site.hpp"

namespace {

CURLoption refused_option = CURLOPT_LASTENTRY;

}  // namespace

extern "C" {

CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);

CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (option == refused_option)
        return CURLE_UNKNOWN_OPTION;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = __real_curl_easy_setopt(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        rc = __real_curl_easy_setopt(handle, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = __real_curl_easy_setopt(handle, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        rc = __real_curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
    else
        rc = __real_curl_easy_setopt(handle, option, va_arg(args, void*));
    va_end(args);
    return rc;
}

}  // extern "C"

namespace vt {
namespace {

TEST(HttpCall, ALibcurlThatCannotRestrictProtocolsMakesNoCall) {
    testing::SiteRoute ok;
    ok.path = "/ok";
    ok.body = "{}";
    auto site = testing::FakeSite::start({ok});
    ASSERT_TRUE(site) << site.error().full();
    HttpRequest request;
    request.url = (*site)->url() + "/ok";

    refused_option = CURLOPT_LASTENTRY;
    ASSERT_TRUE(http_call(request)) << "the stand-in passes every other option on";
    ASSERT_EQ((*site)->requests().size(), 1u);

    for (CURLoption option : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
        refused_option = option;
        auto got = http_call(request);
        ASSERT_FALSE(got) << "option " << option;
        EXPECT_EQ(got.error().full(), "HTTP client: this libcurl cannot restrict a call to http and https: " +
                                          std::string(curl_easy_strerror(CURLE_UNKNOWN_OPTION)));
    }
    EXPECT_EQ((*site)->requests().size(), 1u);
    refused_option = CURLOPT_LASTENTRY;
}

}  // namespace
}  // namespace vt
