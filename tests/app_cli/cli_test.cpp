#include "app/cli.hpp"

#include "pool/website.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vt {
namespace {

using Args = std::vector<std::string>;

Cli parse_ok(const Args& args) {
    auto cli = cli_parse(args);
    EXPECT_TRUE(cli.has_value()) << testing::PrintToString(args) << "\n" << cli.error().err;
    return cli.value_or(Cli{});
}

std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

TEST(Cli, NoArgumentsGivesTheDefaults) {
    const Cli cli = parse_ok({});
    EXPECT_EQ(cli.pool, "http://127.0.0.1:9412");
    EXPECT_EQ(cli.color, "auto");
    EXPECT_EQ(cli.kernel, "auto");
    EXPECT_EQ(cli.reconnect_secs, 5u);
    EXPECT_EQ(cli.wait_ms, 20000u);
    EXPECT_EQ(cli.stats_every, 10u);
    EXPECT_EQ(cli.throttle_ms, 0u);
    EXPECT_EQ(cli.cap, 256u);
    EXPECT_EQ(cli.submit_threads, 4u);
    EXPECT_EQ(cli.submit_queue, 64u);
    EXPECT_EQ(cli.hashrate_hint, 0.0);
    EXPECT_EQ(cli.dev_fee_period_s, 1000u);
    for (bool flag : {cli.cpu_spin, cli.retune, cli.no_autotune, cli.no_dev_fee, cli.allow_unsigned_jobs,
                      cli.require_signed_jobs}) {
        EXPECT_FALSE(flag);
    }
    for (const auto* text : {&cli.pool_site, &cli.pool_cert_sha256, &cli.token, &cli.account, &cli.address,
                             &cli.worker, &cli.selftest, &cli.vectors, &cli.dev_address}) {
        EXPECT_FALSE(text->has_value());
    }
    EXPECT_FALSE(cli.gpu_list.has_value());
    EXPECT_FALSE(cli.iters || cli.blocks || cli.threads || cli.y7s_check);
    // The record's own initialisers are the same defaults.
    EXPECT_EQ(cli, Cli{});
}

struct ValueCase {
    Args args;
    std::function<void(Cli&)> expect;  // the change from the defaults
};

TEST(Cli, EveryOptionStoresItsTypedValue) {
    const std::vector<ValueCase> cases = {
        {{"--pool", "10.0.0.1:9443"}, [](Cli& c) { c.pool = "10.0.0.1:9443"; }},
        {{"--pool-site=https://site.test/solo/w1"},
         [](Cli& c) { c.pool_site = "https://site.test/solo/w1"; }},
        {{"--pool-cert-sha256", "ab01"}, [](Cli& c) { c.pool_cert_sha256 = "ab01"; }},
        {{"--token", "t0k"}, [](Cli& c) { c.token = "t0k"; }},
        {{"--account", "w1.rig"}, [](Cli& c) { c.account = "w1.rig"; }},
        {{"--address", "y71abc"}, [](Cli& c) { c.address = "y71abc"; }},
        {{"--worker", ""}, [](Cli& c) { c.worker = ""; }},
        {{"--worker="}, [](Cli& c) { c.worker = ""; }},
        {{"--worker=a=b"}, [](Cli& c) { c.worker = "a=b"; }},
        {{"--rig", "r2"}, [](Cli& c) { c.worker = "r2"; }},
        {{"--worker", "--retune"}, [](Cli& c) { c.worker = "--retune"; }},
        {{"--selftest", "v.txt", "--vectors", "w.txt"},
         [](Cli& c) {
             c.selftest = "v.txt";
             c.vectors = "w.txt";
         }},
        {{"--dev-address", "mz1"}, [](Cli& c) { c.dev_address = "mz1"; }},
        {{"--kernel", "AUTO"}, [](Cli& c) { c.kernel = "AUTO"; }},
        {{"--kernel", " auto"}, [](Cli& c) { c.kernel = " auto"; }},
        {{"--stats-every", "18446744073709551615"},
         [](Cli& c) { c.stats_every = std::numeric_limits<std::uint64_t>::max(); }},
        {{"--wait-ms", "0", "--stats-every", "0", "--throttle-ms", "7"},
         [](Cli& c) {
             c.wait_ms = 0;
             c.stats_every = 0;
             c.throttle_ms = 7;
         }},
        {{"--cap=4294967295"}, [](Cli& c) { c.cap = 4294967295u; }},
        {{"--cap", "512"}, [](Cli& c) { c.cap = 512; }},
        {{"--submit-threads", "+8", "--submit-queue", "0"},
         [](Cli& c) {
             c.submit_threads = 8;
             c.submit_queue = 0;
         }},
        {{"--dev-fee-period-s", "100"}, [](Cli& c) { c.dev_fee_period_s = 100; }},
        {{"--iters", "1", "--blocks", "4294967295"},
         [](Cli& c) {
             c.iters = 1;
             c.blocks = 4294967295u;
         }},
        // Ranges are start-up's to check.
        {{"--threads", "0"}, [](Cli& c) { c.threads = 0; }},
        {{"--threads", "5000"}, [](Cli& c) { c.threads = 5000; }},
        {{"--y7s-check", "-2147483648"},
         [](Cli& c) { c.y7s_check = std::numeric_limits<std::int32_t>::min(); }},
        {{"--y7s-check=3"}, [](Cli& c) { c.y7s_check = 3; }},
        {{"--hashrate-hint", "1e6"}, [](Cli& c) { c.hashrate_hint = 1000000.0; }},
        {{"--hashrate-hint", "2.5"}, [](Cli& c) { c.hashrate_hint = 2.5; }},
        {{"--cpu-spin", "--retune", "--no-autotune", "--no-dev-fee", "--require-signed-jobs"},
         [](Cli& c) {
             c.cpu_spin = true;
             c.retune = true;
             c.no_autotune = true;
             c.no_dev_fee = true;
             c.require_signed_jobs = true;
         }},
        {{"--allow-unsigned-jobs"}, [](Cli& c) { c.allow_unsigned_jobs = true; }},
        {{"--color", "never"}, [](Cli& c) { c.color = "never"; }},
        {{"--color", "never", "--color=always"}, [](Cli& c) { c.color = "always"; }},
        {{"--gpu-list", "0,2", "--gpu-devices", "3"},
         [](Cli& c) {
             c.gpu_list = std::vector<std::int32_t>{0, 2, 3};
         }},
        {{"--gpu-list=-1"}, [](Cli& c) { c.gpu_list = std::vector<std::int32_t>{-1}; }},
        {{"--gpu-devices", "2147483647,0"},
         [](Cli& c) {
             c.gpu_list = std::vector<std::int32_t>{2147483647, 0};
         }},
        {{"--"}, [](Cli&) {}},
    };
    for (const ValueCase& c : cases) {
        Cli expected;
        c.expect(expected);
        EXPECT_EQ(parse_ok(c.args), expected) << testing::PrintToString(c.args);
    }
}

TEST(Cli, UsageErrorsGoToStderrWithStatus2) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--foo"}, "unexpected argument '--foo'"},
        {{"--foo=1"}, "unexpected argument '--foo=1'"},
        {{"mine"}, "unexpected argument 'mine'"},
        {{"--", "--cap"}, "unexpected argument '--cap'"},
        {{"-p"}, "unexpected argument '-p'"},
        {{"--cap"}, "a value is required for '--cap <CAP>' but none was supplied"},
        {{"--y7s-check"}, "a value is required for '--y7s-check <GPU>' but none was supplied"},
        {{"--retune=yes"}, "unexpected value 'yes' for '--retune': it takes no value"},
        {{"--retune="}, "unexpected value '' for '--retune': it takes no value"},
        {{"--retune", "--retune"}, "the option '--retune' cannot be given more than once"},
        {{"--worker", "a", "--rig", "b"}, "the option '--worker <WORKER>' cannot be given more than once"},
        {{"--pool", "a", "--pool", "b"}, "the option '--pool <POOL>' cannot be given more than once"},
        {{"--y7s-check", "0", "--y7s-check", "1"},
         "the option '--y7s-check <GPU>' cannot be given more than once"},
        {{"--cap", "4294967296"},
         "invalid value '4294967296' for '--cap <CAP>': expected a whole number from 0 to 4294967295"},
        {{"--threads", "-1"},
         "invalid value '-1' for '--threads <THREADS>': expected a whole number from 0 to 4294967295"},
        {{"--threads=-1"},
         "invalid value '-1' for '--threads <THREADS>': expected a whole number from 0 to 4294967295"},
        {{"--stats-every", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--stats-every <STATS_EVERY>': expected a whole "
         "number from 0 to 18446744073709551615"},
        {{"--y7s-check", "2147483648"},
         "invalid value '2147483648' for '--y7s-check <GPU>': expected a whole number from -2147483648 to "
         "2147483647"},
        {{"--y7s-check", "+-1"},
         "invalid value '+-1' for '--y7s-check <GPU>': expected a whole number from -2147483648 to "
         "2147483647"},
        {{"--cap", "0x10"},
         "invalid value '0x10' for '--cap <CAP>': expected a whole number from 0 to 4294967295"},
        {{"--cap", " 5"},
         "invalid value ' 5' for '--cap <CAP>': expected a whole number from 0 to 4294967295"},
        {{"--cap="}, "invalid value '' for '--cap <CAP>': expected a whole number from 0 to 4294967295"},
        {{"--hashrate-hint", "fast"},
         "invalid value 'fast' for '--hashrate-hint <HASHRATE_HINT>': expected a decimal number"},
        {{"--color", "blue"},
         "invalid value 'blue' for '--color <COLOR>': possible values are auto, always, never"},
        {{"--color", "blue", "--color", "never"},
         "invalid value 'blue' for '--color <COLOR>': possible values are auto, always, never"},
        {{"--gpu-list", "0,,2"},
         "invalid value '0,,2' for '--gpu-list <GPU_LIST>': '' is not a whole number from -2147483648 to "
         "2147483647"},
        {{"--gpu-list", "0,"},
         "invalid value '0,' for '--gpu-list <GPU_LIST>': '' is not a whole number from -2147483648 to "
         "2147483647"},
        {{"--gpu-list", "0", "--gpu-devices", "x"},
         "invalid value 'x' for '--gpu-list <GPU_LIST>': expected a whole number from -2147483648 to "
         "2147483647"},
    };
    for (const auto& [args, message] : cases) {
        auto cli = cli_parse(args);
        ASSERT_FALSE(cli.has_value()) << testing::PrintToString(args);
        EXPECT_EQ(cli.error().status, 2) << testing::PrintToString(args);
        EXPECT_EQ(cli.error().out, "") << testing::PrintToString(args);
        EXPECT_EQ(cli.error().err,
                  "error: " + message +
                      "\n\nUsage: vesk-talon-y7 [OPTIONS]\n\nFor more information, try '--help'.\n")
            << testing::PrintToString(args);
    }
}

// Durations become nanosecond counts of the monotonic clock: what would wrap there is refused here
// (a wrapped dev-fee period read as "no dev fee", a wrapped reconnect delay as a negative one).
TEST(Cli, DurationsThatTheClockCannotHoldAreUsageErrors) {
    struct Case {
        Args args;
        std::string refusal;  // empty: accepted
    };
    const auto too_long = [](std::string_view option, std::string_view value_name, std::string_view value,
                             std::string_view max) {
        return fmt::format("invalid value '{}' for '{} <{}>': expected a whole number from 0 to {}", value,
                           option, value_name, max);
    };
    const std::vector<Case> cases = {
        {{"--dev-fee-period-s", "18446744073709551600"},
         too_long("--dev-fee-period-s", "DEV_FEE_PERIOD_S", "18446744073709551600", "3155760000")},
        {{"--dev-fee-period-s", "9300000000"},
         too_long("--dev-fee-period-s", "DEV_FEE_PERIOD_S", "9300000000", "3155760000")},
        {{"--dev-fee-period-s=3155760100"},
         too_long("--dev-fee-period-s", "DEV_FEE_PERIOD_S", "3155760100", "3155760000")},
        {{"--dev-fee-period-s", "3155760000"}, ""},
        {{"--reconnect-secs", "18446744073709551615"},
         too_long("--reconnect-secs", "RECONNECT_SECS", "18446744073709551615", "3155760000")},
        {{"--reconnect-secs", "9223372036854775808"},
         too_long("--reconnect-secs", "RECONNECT_SECS", "9223372036854775808", "3155760000")},
        {{"--reconnect-secs", "3155760001"},
         too_long("--reconnect-secs", "RECONNECT_SECS", "3155760001", "3155760000")},
        {{"--reconnect-secs", "3155760000"}, ""},
        {{"--wait-ms", "18446744073709551615"},
         too_long("--wait-ms", "WAIT_MS", "18446744073709551615", "3155760000000")},
        {{"--wait-ms", "3155760000001"}, too_long("--wait-ms", "WAIT_MS", "3155760000001", "3155760000000")},
        {{"--wait-ms", "3155760000000"}, ""},
        // Not turned into clock durations: the whole range stays open.
        {{"--throttle-ms", "18446744073709551615"}, ""},
    };
    for (const Case& c : cases) {
        auto cli = cli_parse(c.args);
        if (c.refusal.empty()) {
            EXPECT_TRUE(cli.has_value()) << testing::PrintToString(c.args) << cli.error().err;
            continue;
        }
        ASSERT_FALSE(cli.has_value()) << testing::PrintToString(c.args);
        EXPECT_EQ(cli.error().status, 2);
        EXPECT_EQ(cli.error().err,
                  "error: " + c.refusal +
                      "\n\nUsage: vesk-talon-y7 [OPTIONS]\n\nFor more information, try '--help'.\n")
            << testing::PrintToString(c.args);
    }
    // The largest accepted values reach the record unchanged.
    const Cli longest = parse_ok(
        {"--dev-fee-period-s", "3155760000", "--reconnect-secs", "3155760000", "--wait-ms", "3155760000000"});
    EXPECT_EQ(longest.dev_fee_period_s, 3155760000u);
    EXPECT_EQ(longest.reconnect_secs, 3155760000u);
    EXPECT_EQ(longest.wait_ms, 3155760000000u);
}

TEST(Cli, HelpListsTheVisibleOptionsInOrder) {
    const auto help = cli_parse({"--help"});
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(help.error(), cli_parse({"-h"}).error());
    EXPECT_EQ(help.error().status, 0);
    EXPECT_EQ(help.error().err, "");
    const std::string& out = help.error().out;

    EXPECT_TRUE(
        out.starts_with("vesk-talon-y7 — y7 MPoW miner for NVIDIA cards (RTX 30, 40 and 50): y7 pools over "
                        "y7-pool/1 (QUIC).\nDefault pool: VeskPool Y7 (" +
                        builtin_pool_site() +
                        ").\n\n"
                        "Usage: vesk-talon-y7 [OPTIONS]\n\nOptions:\n"))
        << out;
    EXPECT_TRUE(out.ends_with("\n\nDev fee: 2% of mining time (a separate pool session, worker \"dev\").\n"))
        << out;

    const std::vector<std::string> visible = {
        "--pool <POOL>",
        "--pool-site <POOL_SITE>",
        "--pool-cert-sha256 <POOL_CERT_SHA256>",
        "--token <TOKEN>",
        "--account <ACCOUNT>",
        "--reconnect-secs <RECONNECT_SECS>",
        "--cpu-spin",
        "--color <COLOR>",
        "--address <ADDRESS>",
        "--worker <WORKER>",
        "--gpu-list <GPU_LIST>",
        "--iters <ITERS>",
        "--blocks <BLOCKS>",
        "--kernel <KERNEL>",
        "--retune",
        "--no-autotune",
        "--threads <THREADS>",
        "--selftest <FICHIER>",
        "--vectors <FICHIER>",
        "--wait-ms <WAIT_MS>",
        "--stats-every <STATS_EVERY>",
        "--throttle-ms <THROTTLE_MS>",
        "--cap <CAP>",
        "--submit-threads <SUBMIT_THREADS>",
        "--submit-queue <SUBMIT_QUEUE>",
        "--hashrate-hint <HASHRATE_HINT>",
        "--dev-address <SS58>",
        "--dev-fee-period-s <DEV_FEE_PERIOD_S>",
        "--no-dev-fee",
        "--require-signed-jobs",
    };
    std::size_t at = 0;
    for (const std::string& head : visible) {
        const std::size_t found = out.find("\n      " + head + "\n", at);
        ASSERT_NE(found, std::string::npos) << head << " missing or out of order";
        at = found + 1;
    }
    EXPECT_NE(out.find("\n  -h, --help\n          Print help\n", at), std::string::npos);
    EXPECT_NE(out.find("\n  -V, --version\n          Print version\n", at), std::string::npos);
    for (const char* hidden : {"--allow-unsigned-jobs", "--y7s-check", "--rig", "--gpu-devices"}) {
        EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
    }

    EXPECT_THAT(out, testing::HasSubstr("      --cap <CAP>\n          Max candidates reported per batch\n"
                                        "          [default: 256]\n"));
    EXPECT_THAT(out, testing::HasSubstr(
                         "          [default: auto]\n          [possible values: auto, always, never]\n"));
    EXPECT_THAT(out, testing::HasSubstr("[default: 0]\n\n      --dev-address"));  // the float default
    EXPECT_THAT(out, testing::HasSubstr("(e.g. " + builtin_pool_site() + "): the MPoW lane"));
    EXPECT_THAT(out, testing::HasSubstr(builtin_pool_site() + "/solo/<worker-id>;"));
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        EXPECT_LE(columns(out.substr(start, end - start)), 100u) << out.substr(start, end - start);
        start = end + 1;
    }
}

TEST(Cli, VersionGoesToStdoutWithStatus0) {
    for (const char* flag : {"-V", "--version"}) {
        const auto version = cli_parse({flag});
        ASSERT_FALSE(version.has_value());
        EXPECT_EQ(version.error(), (CliExit{.status = 0, .out = "vesk-talon-y7 1.1.0\n", .err = ""})) << flag;
    }
}

TEST(Cli, StartUpPathThroughTheParserAndFromMatches) {
    CLI::App command{"", "vesk-talon-y7"};
    cli_augment_args(command);
    command.parse(std::vector<std::string>{"4", "--cap", "0,1", "--gpu-list"});  // CLI11 reads last first
    const auto cli = cli_from_matches(command);
    ASSERT_TRUE(cli.has_value()) << cli.error().full();
    EXPECT_EQ(cli->gpu_list, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(cli->cap, 4u);
    EXPECT_EQ(cli->pool, "http://127.0.0.1:9412");
}

TEST(Cli, FromMatchesReportsAMissingRequiredValue) {
    const CLI::App bare{"", "vesk-talon-y7"};
    const auto cli = cli_from_matches(bare);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().full(), "the following required argument was not provided: pool");
    EXPECT_EQ(cli_error_format(cli.error()),
              (CliExit{.status = 2,
                       .out = "",
                       .err = "error: the following required argument was not provided: pool\n\n"
                              "Usage: vesk-talon-y7 [OPTIONS]\n\nFor more information, try '--help'.\n"}));
}

TEST(CliDeathTest, ParseOrExitEndsTheProcessWithTheStatus) {
    const char* bad[] = {"vesk-talon-y7", "--cap", "x"};
    EXPECT_EXIT(cli_parse_or_exit(3, bad), testing::ExitedWithCode(2),
                "error: invalid value 'x' for '--cap <CAP>'");
    const char* version[] = {"vesk-talon-y7", "--version"};
    EXPECT_EXIT(cli_parse_or_exit(2, version), testing::ExitedWithCode(0), "");
    const char* good[] = {"vesk-talon-y7", "--rig", "r"};
    EXPECT_EQ(cli_parse_or_exit(3, good).worker, "r");
}

}  // namespace
}  // namespace vt
