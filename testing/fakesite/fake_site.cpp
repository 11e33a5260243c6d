#include "testing/fakesite/fake_site.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    std::unique_ptr<FakeSite> site(new FakeSite());
    auto dir = make_server_dir("vt-fakesite");
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    site->dir_ = *dir;

    nlohmann::json script = {{"routes", nlohmann::json::array()}};
    for (const auto& r : routes) {
        nlohmann::json j = {{"method", r.method},
                            {"path", r.path},
                            {"status", r.status},
                            {"body", r.body},
                            {"content_type", r.content_type}};
        if (!r.body_hex.empty())
            j["body_hex"] = r.body_hex;
        script["routes"].push_back(j);
    }
    std::string script_path = site->dir_ + "/script.json";
    std::string log_path = site->dir_ + "/requests.log";
    std::ofstream(script_path) << script.dump();
    std::ofstream(log_path).close();

    auto server =
        start_python_server(VT_FAKESITE_PYTHON, VT_FAKESITE_SCRIPT, script_path, log_path, "fake site");
    if (!server)
        return std::unexpected(std::move(server.error()));
    site->pid_ = server->pid;
    site->stdin_fd_ = server->stdin_fd;
    site->port_ = server->port;
    return site;
}

FakeSite::~FakeSite() {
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

std::string FakeSite::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<SiteRequest> FakeSite::requests() const {
    std::vector<SiteRequest> out;
    std::ifstream log(dir_ + "/requests.log");
    std::string line;
    while (std::getline(log, line)) {
        auto j = nlohmann::json::parse(line);
        out.push_back({j["method"], j["path"], j["user_agent"], j["content_type"], j["body"]});
    }
    return out;
}

}  // namespace vt::testing
