// An interrupt at several moments of the start-up: the program ends within seconds as an interrupted
// run does (shutdown line, summary, status 0), and leaves no validation child behind, even when a
// second signal or a kill ends it at once.
#include <gtest/gtest.h>

#include <signal.h>
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup_pool.hpp"
#include "testing/fakesite/fake_site.hpp"
#include "tests/integration/program_run.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifdef _WIN32
// Under Wine every process of a run is a Unix process whose current folder is the run's folder, which
// the program's children inherit: the folder holds a file named after itself, seen through
// Z:\proc\<pid>\cwd. This stands for the process group of the POSIX build.
std::vector<unsigned long> run_processes(const fs::path& dir) {
    const std::wstring marker = L"\\cwd\\" + dir.filename().wstring() + L".folder";
    return wine_unix_processes([&](const std::wstring& proc) {
        return ::GetFileAttributesW((proc + marker).c_str()) != INVALID_FILE_ATTRIBUTES;
    });
}

void mark_run_folder(const fs::path& dir) {
    std::ofstream(dir / (dir.filename().string() + ".folder"));
}

bool has_child(const ProgramProcess&, const fs::path& dir) {
    return run_processes(dir).size() > 1;
}

struct RunGroup {
    fs::path dir;
};

// A Ctrl-C (SIGINT) that meets the start of a child process can hang a program under Wine for good:
// its main thread waits on a lock of Wine's own while the forked helper of the start is left a zombie
// (seen about once in a hundred such runs, whichever thread gets the signal). A Wine limitation, not
// the program's; the moments that interrupt while children start run on Linux only.
constexpr bool kInterruptMeetsChildStarts = true;

// Wine reports a process ended while its Unix process may still be leaving (longer on a loaded
// machine); a process left running is still there long after this.
constexpr std::chrono::milliseconds kUnixEndGrace = 20s;

RunGroup group_of(const ProgramProcess&, const fs::path& dir) {
    return {dir};
}

std::vector<unsigned long> left_in_group(const RunGroup& group, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        std::vector<unsigned long> left = run_processes(group.dir);
        if (left.empty() || std::chrono::steady_clock::now() >= deadline)
            return left;
        std::this_thread::sleep_for(50ms);
    }
}

// SIGINT as Wine delivers it, a Ctrl-C; the whole group: as a console's Ctrl-C reaches every process
// attached to it. Windows has no termination signal (its console close event cannot be made on
// request; Signals.StopHandlerIsOneShot hands it to the handler), so a SIGTERM moment is interrupted.
void send(const ProgramProcess& p, const fs::path& dir, bool whole_group, int) {
    if (!whole_group) {
        if (const auto pid = wine_unix_pid(p))
            wine_unix_interrupt({*pid});
        return;
    }
    wine_unix_interrupt(run_processes(dir));
}

void kill_at_once(const ProgramProcess& p) {
    // The status of a process killed on POSIX, 128 + SIGKILL.
    ::TerminateProcess(p.handle, 137);
}

void end_group(const RunGroup& group) {
    wine_unix_signal(run_processes(group.dir), "KILL");
}
#else
struct ProcInfo {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};

// Every process of the system that is not a zombie.
std::vector<ProcInfo> live_processes() {
    std::vector<ProcInfo> list;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end while it is read: its file then reads short or fails, and is skipped.
        std::FILE* f = std::fopen((entry.path() / "stat").c_str(), "r");
        if (!f)
            continue;
        char buf[1024];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        const std::string stat(buf, n);
        // The command name is in parentheses and may hold spaces: the fields follow the last ')'.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        ProcInfo p;
        p.pid = static_cast<pid_t>(std::stol(name));
        if (!(rest >> p.state >> p.parent >> p.group) || p.state == 'Z')
            continue;
        list.push_back(p);
    }
    return list;
}

bool has_child(pid_t pid, const fs::path&) {
    for (const ProcInfo& p : live_processes())
        if (p.parent == pid)
            return true;
    return false;
}

struct RunGroup {
    pid_t id = 0;
};

constexpr bool kInterruptMeetsChildStarts = false;

// A process that was waited for has ended.
constexpr std::chrono::milliseconds kUnixEndGrace = 0ms;

RunGroup group_of(pid_t pid, const fs::path&) {
    return {pid};
}

// The processes left in the program's group (it runs in a group of its own, which its children
// inherit), after giving them `grace` to end.
std::vector<pid_t> left_in_group(const RunGroup& group, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        std::vector<pid_t> left;
        for (const ProcInfo& p : live_processes())
            if (p.group == group.id)
                left.push_back(p.pid);
        if (left.empty() || std::chrono::steady_clock::now() >= deadline)
            return left;
        std::this_thread::sleep_for(50ms);
    }
}

void mark_run_folder(const fs::path&) {}

void send(pid_t pid, const fs::path&, bool whole_group, int signal) {
    ::kill(whole_group ? -pid : pid, signal);
}

void kill_at_once(pid_t pid) {
    ::kill(pid, SIGKILL);
}

void end_group(const RunGroup& group) {
    ::kill(-group.id, SIGKILL);
}
#endif


// A start-up ended by an interrupt: status 0, the shutdown line and an empty summary, no error, and
// nothing of what comes later (`never_reached`).
void expect_interrupted_start(const Outcome& o, std::string_view never_reached) {
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const size_t shutdown = o.out.find("shutdown requested — finishing current batches…\n");
    ASSERT_NE(shutdown, std::string::npos) << o.out << o.err;
    EXPECT_NE(o.out.find("\nsummary: 0 hashes in ", shutdown), std::string::npos) << o.out;
    EXPECT_FALSE(contains(o.out, never_reached)) << o.out;
    EXPECT_FALSE(contains(o.err, "error: ")) << o.err;
}

enum class Ready { text, child };

struct Moment {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
    Ready ready;
    std::string text;  // with Ready::text: written when the moment has come
    bool whole_group;  // the signal goes to every process of the group, as a terminal sends it
    int signal;
    std::string never_reached;          // a line the run must not get to
    bool while_children_start = false;  // the y7s check children may be starting at that moment
};

void PrintTo(const Moment& m, std::ostream* os) {
    *os << m.name;
}

class StartUpInterrupt : public ProgramRun, public ::testing::WithParamInterface<Moment> {};

TEST_P(StartUpInterrupt, EndsAsAnInterruptedRunWithNoChildLeft) {
    const Moment& m = GetParam();
    if (m.while_children_start && kInterruptMeetsChildStarts)
        GTEST_SKIP() << "under Wine an interrupt that meets a child's start can hang the program (a Wine "
                        "limitation); this moment runs on Linux";
    mark_run_folder(dir);
    std::chrono::steady_clock::time_point sent;
    RunGroup group;
    Outcome o = run(m.args, m.env, [&](ProgramProcess p, const fs::path& out) {
        group = group_of(p, dir);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!ended(p) && std::chrono::steady_clock::now() < deadline &&
               !(m.ready == Ready::child ? has_child(p, dir) : contains(slurp(out), m.text)))
            std::this_thread::sleep_for(20ms);
        sent = std::chrono::steady_clock::now();
        send(p, dir, m.whole_group, m.signal);
    });
    const auto took = std::chrono::steady_clock::now() - sent;

    // Start-up used to run to its end first (a minute or more here), which `never_reached` shows; a
    // stop takes about a second, more under a sanitizer: the bound only catches a stop left unseen.
    EXPECT_LT(took, 30s) << o.out;
    expect_interrupted_start(o, m.never_reached);
    EXPECT_TRUE(left_in_group(group, kUnixEndGrace).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StartUpInterrupt,
    ::testing::Values(Moment{"AtTheFirstLine", mining_args({}), kInternalRig, Ready::text, "GPU0 : ", false,
                             SIGINT, "Vesk Talon Y7", true},
                      Moment{"DuringTheY7sChecks", mining_args({}), kInternalRig, Ready::child, "", false,
                             SIGINT, "Vesk Talon Y7", true},
                      Moment{"DuringTheY7sChecksFromATerminal", mining_args({}), kInternalRig, Ready::child,
                             "", true, SIGINT, "Vesk Talon Y7", true},
                      Moment{"DuringTheSelfTestMode",
                             {"--selftest", VT_VECTOR_HEAD, "--color", "never"},
                             kInternalRig,
                             Ready::text,
                             "GPU0 [",
                             false,
                             SIGINT,
                             "SELFTEST OK"},
                      Moment{"DuringTheTuning", mining_args({"--gpu-list", "0"}), kTwoSm86, Ready::text,
                             "measuring kernels and batch geometry", false, SIGTERM, "[tune] GPU0 →"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pool website that answers one byte a second, at each call of the start-up: an interrupt abandons
// the call and ends the start-up there, as an interrupted run ends, well within the 20 s that the call
// may take (and the four calls in a row that the start-up may make).
TEST_F(ProgramRun, AnInterruptDuringASlowWebsiteCallEndsTheStartUp) {
    using testing::SiteRoute;
    auto answer = [](std::string method, std::string path, std::string body, bool slow) {
        SiteRoute r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.body = std::move(body);
        r.trickle_ms = slow ? 1000 : 0;
        return r;
    };
    const nlohmann::json lane = {{"algo", "mpow"},
                                 {"host", "127.0.0.1"},
                                 {"port", 9},
                                 {"cert_sha256", std::string(64, 'a')},
                                 {"token", "lane-token"}};
    const std::string config =
        nlohmann::json{{"lanes", nlohmann::json::array({lane})}, {"pool", {{"network", "y7-main"}}}}.dump();
    const std::string slow_body = R"({"worker_id":"w1","pad":")" + std::string(40, 'x') + R"("})";
    struct Step {
        const char* name;
        std::string site_path;  // the website given is the fake site's URL followed by this
        std::vector<SiteRoute> routes;
        std::vector<std::string> args;
        EnvChanges env;
        std::string slow_call;  // "{method} {path}" of the call that trickles
    };
    const std::vector<Step> steps = {
        {"the pool settings",
         "",
         {answer("GET", "/api/config", config, true)},
         {"--account", "w1.rig", "--no-dev-fee"},
         kInternalRig,
         "GET /api/config"},
        {"the registration of the payout address",
         "",
         {answer("GET", "/api/config", config, false), answer("POST", "/api/register", slow_body, true)},
         {"--address", "y71payout", "--no-dev-fee"},
         kInternalRig,
         "POST /api/register"},
        {"the dev-fee lane of the website's root",
         "/y7",
         {answer("GET", "/y7/api/config", config, false), answer("GET", "/api/config", config, true)},
         {"--account", "w1.rig", "--dev-address", "y71dev"},
         {},
         "GET /api/config"},
        {"the registration of the dev-fee account",
         "",
         {answer("GET", "/api/config", config, false), answer("POST", "/api/register", slow_body, true)},
         {"--account", "w1.rig", "--dev-address", "y71dev"},
         {},
         "POST /api/register"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        auto site = testing::FakeSite::start(step.routes);
        ASSERT_TRUE(site) << site.error().full();
        std::vector<std::string> args = {
            "--pool-site", (*site)->url() + step.site_path, "--kernel", "energy", "--color", "never"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        auto last_call = [&] {
            auto requests = (*site)->requests();
            return requests.empty() ? std::string() : requests.back().method + " " + requests.back().path;
        };
        std::chrono::steady_clock::time_point sent;
        // The fake site is on 127.0.0.1: no proxy of the environment may take the calls.
        EnvChanges env = step.env;
        env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1";
        Outcome o = run(args, env, [&](ProgramProcess p, const fs::path&) {
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (!ended(p) && std::chrono::steady_clock::now() < deadline && last_call() != step.slow_call)
                std::this_thread::sleep_for(20ms);
            sent = std::chrono::steady_clock::now();
            interrupt(p);
        });
        const auto took = std::chrono::steady_clock::now() - sent;

        EXPECT_LT(took, 10s) << o.out;
        expect_interrupted_start(o, "Vesk Talon Y7");
        // The call waited on was the last one.
        EXPECT_EQ(last_call(), step.slow_call);
    }
}

// A second signal (the default action then ends the program at once) or a kill during the y7s checks:
// the children end with their parent.
TEST_F(ProgramRun, NoChildOutlivesAProgramEndedAtOnce) {
    if (kInterruptMeetsChildStarts)
        GTEST_SKIP()
            << "under Wine an interrupt or a kill that meets a child's start can hang the program or "
               "leave the child (a Wine limitation); this test runs on Linux";
    struct Ending {
        const char* name;
        bool second_interrupt;  // else killed
    };
    mark_run_folder(dir);
    for (const Ending& e : {Ending{"second interrupt", true}, Ending{"killed", false}}) {
        RunGroup group;
        Outcome o = run(mining_args({}), kInternalRig, [&](ProgramProcess p, const fs::path&) {
            group = group_of(p, dir);
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (!ended(p) && !has_child(p, dir) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            if (e.second_interrupt) {
                send(p, dir, false, SIGINT);
                send(p, dir, false, SIGINT);
            } else {
                kill_at_once(p);
            }
        });
        EXPECT_NE(o.status, 1) << e.name << "\n" << o.out << o.err;
        EXPECT_TRUE(left_in_group(group, std::max<std::chrono::milliseconds>(3000ms, kUnixEndGrace)).empty())
            << e.name << "\n"
            << o.out << o.err;
        // Whatever is left is ended here, so that the next case and the next test start clean.
        end_group(group);
    }
}

}  // namespace
}  // namespace vt
