// A pool to mine against on this machine, for scripts/demo: the scripted y7 pool (which checks every
// share with the host hash) and the fake pool website that lists it, both on 127.0.0.1 at free ports.
//
// Usage: demo_pool [--share-bits N] [--job-every SECONDS]
//   --share-bits N      a share needs a digest below 2^(512-N): one hash in about 2^N (default 18)
//   --job-every SECONDS a fresh job this often (default 20)
//
// Prints "SITE http://127.0.0.1:<port>" once both listen, then one line per job it sends, and ends
// when its standard input closes or on SIGINT or SIGTERM, with the count of shares it received.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/fakesite/fake_site.hpp"
#include "testing/y7pool/y7_pool.hpp"

namespace {

std::atomic<bool> stop_requested{false};

void on_stop(int) {
    stop_requested.store(true);
}

constexpr const char* kUsage = "usage: demo_pool [--share-bits N] [--job-every SECONDS]\n";

// The target that one digest in about 2^bits meets: 64-byte big-endian 2^(512-bits).
vt::Target share_target(unsigned bits) {
    vt::Target t{};
    t[bits / 8] = static_cast<uint8_t>(0x80u >> (bits % 8));
    return t;
}

bool parse_number(const char* text, unsigned lo, unsigned hi, unsigned& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// True when the standard input has closed; waits at most `ms` for it.
bool input_closed(int ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return false;
    char buf[256];
    return ::read(STDIN_FILENO, buf, sizeof buf) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned bits = 18;
    unsigned job_every = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        const bool valued = a == "--share-bits" || a == "--job-every";
        if (!valued || i + 1 == argc ||
            !(a == "--share-bits" ? parse_number(argv[i + 1], 1, 500, bits)
                                  : parse_number(argv[i + 1], 1, 3600, job_every))) {
            std::fprintf(stderr, "demo_pool: bad argument %s\n%s", argv[i], kUsage);
            return 2;
        }
        ++i;
    }

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    try {
        vt::y7test::FakeY7Pool pool;
        const vt::Target target = share_target(bits);
        uint64_t job_id = 1;
        pool.set_hello_jobs({vt::y7test::make_wire_job(job_id, target, 1)});

        const auto colon = pool.address().rfind(':');
        const nlohmann::json config = {{"pool", {{"network", "y7-test"}}},
                                       {"lanes",
                                        {{{"algo", "mpow"},
                                          {"host", pool.address().substr(0, colon)},
                                          {"port", std::stoul(pool.address().substr(colon + 1))},
                                          {"cert_sha256", pool.pin_hex()},
                                          {"token", "demo-lane-token"}}}}};
        const auto route = [](std::string method, std::string path, std::string body) {
            vt::testing::SiteRoute r;
            r.method = std::move(method);
            r.path = std::move(path);
            r.body = std::move(body);
            return r;
        };
        auto site = vt::testing::FakeSite::start({
            route("GET", "/api/config", config.dump()),
            route("POST", "/api/register", R"({"worker_id": "demo"})"),
        });
        if (!site) {
            std::fprintf(stderr, "demo_pool: the website did not start: %s\n", site.error().full().c_str());
            return 1;
        }
        std::printf("SITE %s\n", (*site)->url().c_str());
        std::printf("pool %s: job %llu, one share in about 2^%u hashes\n", pool.address().c_str(),
                    static_cast<unsigned long long>(job_id), bits);
        std::fflush(stdout);

        auto next_job = std::chrono::steady_clock::now() + std::chrono::seconds(job_every);
        while (!stop_requested.load() && !input_closed(200)) {
            if (std::chrono::steady_clock::now() < next_job)
                continue;
            next_job += std::chrono::seconds(job_every);
            // Job numbers count the jobs a miner saw: none is sent before the first connection.
            if (pool.log().hellos.empty())
                continue;
            ++job_id;
            pool.send_job(vt::y7test::make_wire_job(job_id, target, static_cast<uint8_t>(job_id)));
            std::printf("pool: job %llu sent\n", static_cast<unsigned long long>(job_id));
            std::fflush(stdout);
        }
        const vt::y7test::PoolLog log = pool.log();
        std::printf("pool: %zu shares received, %zu below the target\n", log.shares.size(),
                    log.shares_meeting_target());
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo_pool: %s\n", e.what());
        return 1;
    }
    return 0;
}
