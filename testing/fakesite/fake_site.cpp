#include "testing/fakesite/fake_site.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/pyserver/python_server.hpp"

#ifndef VT_FAKESITE_SCRIPT
#error "VT_FAKESITE_SCRIPT must name fakesite.py"
#endif

namespace vt::testing {

Result<std::unique_ptr<FakeSite>> FakeSite::start(const std::vector<SiteRoute>& routes) {
    std::unique_ptr<FakeSite> site(new FakeSite());
    char dir_template[] = "/tmp/vt-fakesite-XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
        return fail("mkdtemp failed");
    site->dir_ = dir_template;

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
        script["routes"].push_back(j);
    }
    std::string script_path = site->dir_ + "/script.json";
    std::string log_path = site->dir_ + "/requests.log";
    std::ofstream(script_path) << script.dump();
    std::ofstream(log_path).close();

    auto server = start_python_server("python3", VT_FAKESITE_SCRIPT, script_path, log_path, "fake site");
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
        rmdir(dir_.c_str());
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
