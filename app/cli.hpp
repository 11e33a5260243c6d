#pragma once
// The command line: the option record `Cli` and its parser (CLI11).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.hpp"
#include "platform/error.hpp"

namespace CLI {
class App;
}

namespace vt {

inline constexpr std::string_view cli_program_name = "vesk-talon-y7";
inline constexpr std::string_view cli_version = program_version;

// One field per option, in the order of the options (and of the help). The member initialisers are
// the typed defaults; the parser's default texts are made from them.
struct Cli {
    std::string pool = "http://127.0.0.1:9412";
    std::optional<std::string> pool_site;
    std::optional<std::string> pool_cert_sha256;
    std::optional<std::string> token;
    std::optional<std::string> account;
    std::uint64_t reconnect_secs = 5;
    bool cpu_spin = false;
    std::string color = "auto";
    std::optional<std::string> address;
    std::optional<std::string> worker;
    std::optional<std::vector<std::int32_t>> gpu_list;
    std::optional<std::uint32_t> iters;
    std::optional<std::uint32_t> blocks;
    std::string kernel = "auto";
    bool retune = false;
    bool no_autotune = false;
    std::optional<std::uint32_t> threads;
    std::optional<std::string> selftest;
    std::optional<std::string> vectors;
    std::uint64_t wait_ms = 20000;
    std::uint64_t stats_every = 10;
    std::uint64_t throttle_ms = 0;
    std::uint32_t cap = 256;
    std::size_t submit_threads = 4;
    std::size_t submit_queue = 64;
    double hashrate_hint = 0.0;
    std::optional<std::string> dev_address;
    std::uint64_t dev_fee_period_s = 1000;
    bool no_dev_fee = false;
    bool allow_unsigned_jobs = false;
    bool require_signed_jobs = false;
    std::optional<std::int32_t> y7s_check;

    bool operator==(const Cli&) const = default;
};

// How a parse ends without a `Cli`: help or version (status 0, text for stdout) or a usage error
// (status 2, text for stderr). Texts end with a line end.
struct CliExit {
    int status = 0;
    std::string out{};
    std::string err{};

    bool operator==(const CliExit&) const = default;
};

// Declares the options, about and after-help texts, version and help layout on `command`, which the
// caller has created with the name "vesk-talon-y7".
CLI::App& cli_augment_args(CLI::App& command);

// Builds `Cli` from a parsed command; an option that was not given takes its default text.
Result<Cli> cli_from_matches(const CLI::App& command);

// Formats an error of `cli_from_matches` as a usage error (usage line and help hint, status 2).
CliExit cli_error_format(const Error& error);

// Parses the arguments that follow the program name.
std::expected<Cli, CliExit> cli_parse(const std::vector<std::string>& args);

// For the program: parses argv, or prints the help, version or usage error and ends the process.
Cli cli_parse_or_exit(int argc, const char* const* argv);

}  // namespace vt
