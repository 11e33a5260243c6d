#include "testing/fakesite/fake_site.hpp"

#include <nlohmann/json.hpp>

#include "testing/pyserver/python_server.hpp"

#ifndef VT_FAKESITE_SCRIPT
#error "VT_FAKESITE_SCRIPT must name fakesite.py"
#endif
#ifndef VT_FAKESITE_PYTHON
#define VT_FAKESITE_PYTHON "python3"
#endif

namespace vt::testing {

Result<std::unique_ptr<FakeSite>> FakeSite::start(const std::vector<SiteRoute>& routes) {
    nlohmann::json script = {{"routes", nlohmann::json::array()}};
    for (const auto& r : routes) {
        nlohmann::json j = {{"method", r.method},
                            {"path", r.path},
                            {"status", r.status},
                            {"body", r.body},
                            {"content_type", r.content_type}};
        if (!r.body_hex.empty())
            j["body_hex"] = r.body_hex;
        if (r.pad_to > 0)
            j["pad_to"] = r.pad_to;
        if (r.endless)
            j["endless"] = true;
        if (r.trickle_ms > 0)
            j["trickle_ms"] = r.trickle_ms;
        script["routes"].push_back(j);
    }
    auto server = PythonServer::start(VT_FAKESITE_SCRIPT, script.dump(), "fake site");
    if (!server)
        return std::unexpected(std::move(server.error()));
    std::unique_ptr<FakeSite> site(new FakeSite());
    site->server_ = std::move(*server);
    return site;
}

FakeSite::~FakeSite() = default;

std::string FakeSite::url() const {
    return server_->url();
}

int FakeSite::port() const {
    return server_->port();
}

std::vector<SiteRequest> FakeSite::requests() const {
    std::vector<SiteRequest> out;
    for (const std::string& line : server_->logged_requests()) {
        auto j = nlohmann::json::parse(line);
        out.push_back({j["method"], j["path"], j["user_agent"], j["content_type"], j["body"]});
    }
    return out;
}

}  // namespace vt::testing
