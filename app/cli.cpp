#include "app/cli.hpp"

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include "platform/clock.hpp"
#include "pool/website.hpp"

namespace vt {
namespace {

static_assert(std::is_same_v<std::size_t, std::uint64_t>, "the machine-word options are 64-bit");

enum class Repeat {
    once,       // a second occurrence is a usage error
    last_wins,  // the option overrides itself
    append,     // the values of every occurrence are appended in order
};

using Member = std::variant<std::string Cli::*, std::optional<std::string> Cli::*,
                            std::optional<std::vector<std::int32_t>> Cli::*,
                            std::optional<std::uint32_t> Cli::*, std::optional<std::int32_t> Cli::*,
                            std::uint64_t Cli::*, std::uint32_t Cli::*, double Cli::*, bool Cli::*>;

struct OptionSpec {
    std::string_view field{};
    std::string_view name{};
    std::string_view alias{};       // hidden second name, or empty
    std::string_view value_name{};  // empty for a flag
    Member member{};
    std::string help{};
    bool hidden = false;
    Repeat repeat = Repeat::once;
    std::vector<std::string_view> choices{};  // closed value list, or empty
    bool flag_default = false;                // a flag that declares its default "false"
    std::uint64_t max = 0;                    // below the type's own limit: the largest accepted value
};

const std::vector<OptionSpec>& option_specs() {
    static const std::vector<OptionSpec> specs = [] {
        const std::string site = builtin_pool_site();
        return std::vector<OptionSpec>{
            {.field = "pool",
             .name = "--pool",
             .value_name = "POOL",
             .member = &Cli::pool,
             .help = "Morvane bridge: getwork URL (http://…, JSON-RPC 2.0). y7 pool: its MPoW lane host:port "
                     "(UDP), "
                     "with --pool-cert-sha256 and --token (default: the lane listed by --pool-site)"},
            {.field = "pool_site",
             .name = "--pool-site",
             .value_name = "POOL_SITE",
             .member = &Cli::pool_site,
             .help = "y7 pool website (e.g. " + site +
                     "): the MPoW lane, its certificate pin and token come from its /api/config, and "
                     "--address is "
                     "registered there. Mines on that y7 pool. A path names another site of the pool, e.g. "
                     "its solo "
                     "site " +
                     site +
                     "/solo/<worker-id>; the dev fee always mines on the pool's shared lane (the website's "
                     "root)"},
            {.field = "pool_cert_sha256",
             .name = "--pool-cert-sha256",
             .value_name = "POOL_CERT_SHA256",
             .member = &Cli::pool_cert_sha256,
             .help = "y7 pool certificate SHA-256 (hex), as the pool publishes it (with --pool host:port)"},
            {.field = "token",
             .name = "--token",
             .value_name = "TOKEN",
             .member = &Cli::token,
             .help = "y7 pool lane token (public, shown by the pool)"},
            {.field = "account",
             .name = "--account",
             .value_name = "ACCOUNT",
             .member = &Cli::account,
             .help = "y7 pool worker name `<worker-id>.<rig>` (instead of registering --address)"},
            {.field = "reconnect_secs",
             .name = "--reconnect-secs",
             .value_name = "RECONNECT_SECS",
             .member = &Cli::reconnect_secs,
             .help = "y7 pool: seconds before reconnecting after the connection drops",
             .max = kLongestDurationS},
            {.field = "cpu_spin",
             .name = "--cpu-spin",
             .member = &Cli::cpu_spin,
             .help = "Busy-wait on the GPU (one CPU core at 100 % per GPU, pre-1.5d behaviour). Default: "
                     "blocking "
                     "wait, ~0 % CPU",
             .flag_default = true},
            {.field = "color",
             .name = "--color",
             .value_name = "COLOR",
             .member = &Cli::color,
             .help = "Colours and timestamps in the log: auto (only on a terminal), always (also when the "
                     "output is "
                     "piped or saved), never",
             .repeat = Repeat::last_wins,
             .choices = {"auto", "always", "never"}},
            {.field = "address",
             .name = "--address",
             .value_name = "ADDRESS",
             .member = &Cli::address,
             .help =
                 "Payout address: y7 address (y71…) on a y7 pool, Morvane SS58 address (mz…) on the bridge"},
            {.field = "worker",
             .name = "--worker",
             .alias = "--rig",
             .value_name = "WORKER",
             .member = &Cli::worker,
             .help = "Worker / rig name shown on the pool (default: hostname)"},
            {.field = "gpu_list",
             .name = "--gpu-list",
             .alias = "--gpu-devices",
             .value_name = "GPU_LIST",
             .member = &Cli::gpu_list,
             .help = "GPUs to use, comma-separated CUDA indices (default: all)",
             .repeat = Repeat::append},
            {.field = "iters",
             .name = "--iters",
             .value_name = "ITERS",
             .member = &Cli::iters,
             .help = "Nonces per thread per batch (default: chosen per GPU by the start-up auto-tune)"},
            {.field = "blocks",
             .name = "--blocks",
             .value_name = "BLOCKS",
             .member = &Cli::blocks,
             .help = "CUDA blocks per batch (default: chosen per GPU by the start-up auto-tune)"},
            {.field = "kernel",
             .name = "--kernel",
             .value_name = "KERNEL",
             .member = &Cli::kernel,
             .help =
                 "Kernel: auto (measured per GPU at start), energy (best when the card sits at its power "
                 "limit) "
                 "compact (fewer instructions), hb89, or fast89 (RTX 40 kernels), prime (RTX 50 / RTX PRO "
                 "Blackwell kernel)"},
            {.field = "retune",
             .name = "--retune",
             .member = &Cli::retune,
             .help = "Ignore the cached per-GPU tuning and measure again (about 15 s per GPU)"},
            {.field = "no_autotune",
             .name = "--no-autotune",
             .member = &Cli::no_autotune,
             .help =
                 "Skip the start-up auto-tune: use --kernel/--blocks/--threads/--iters as given (defaults: "
                 "energy, SM×128×256×2)"},
            {.field = "threads",
             .name = "--threads",
             .value_name = "THREADS",
             .member = &Cli::threads,
             .help = "Threads per block"},
            {.field = "selftest",
             .name = "--selftest",
             .value_name = "FICHIER",
             .member = &Cli::selftest,
             .help =
                 "Replay the oracle vectors (header nonce hash, hex) on each GPU and exit (0 = all exact)"},
            {.field = "vectors",
             .name = "--vectors",
             .value_name = "FICHIER",
             .member = &Cli::vectors,
             .help = "Vector file replayed BEFORE mining (refuses to start if any vector differs)"},
            {.field = "wait_ms",
             .name = "--wait-ms",
             .value_name = "WAIT_MS",
             .member = &Cli::wait_ms,
             .help = "getBlockTemplate long-poll (ms)",
             .max = kLongestDurationS * 1000},
            {.field = "stats_every",
             .name = "--stats-every",
             .value_name = "STATS_EVERY",
             .member = &Cli::stats_every,
             .help = "Stats period (s)"},
            {.field = "throttle_ms",
             .name = "--throttle-ms",
             .value_name = "THROTTLE_MS",
             .member = &Cli::throttle_ms,
             .help = "Pause between batches (ms) — testing only (throttles throughput)"},
            {.field = "cap",
             .name = "--cap",
             .value_name = "CAP",
             .member = &Cli::cap,
             .help = "Max candidates reported per batch"},
            {.field = "submit_threads",
             .name = "--submit-threads",
             .value_name = "SUBMIT_THREADS",
             .member = &Cli::submit_threads,
             .help = "Max concurrent HTTP submissions (throttles the rate to the bridge)"},
            {.field = "submit_queue",
             .name = "--submit-queue",
             .value_name = "SUBMIT_QUEUE",
             .member = &Cli::submit_queue,
             .help = "Max submission queue size; beyond it, the weakest candidates are dropped (never one "
                     "that meets "
                     "the block target)"},
            {.field = "hashrate_hint",
             .name = "--hashrate-hint",
             .value_name = "HASHRATE_HINT",
             .member = &Cli::hashrate_hint,
             .help = "Hashrate announced to the bridge (H/s) until a measurement is available (0 = no hint "
                     "on the "
                     "first template). The bridge uses it to set the first share difficulty = hashrate × "
                     "vardiff_target_s"},
            {.field = "dev_address",
             .name = "--dev-address",
             .value_name = "SS58",
             .member = &Cli::dev_address,
             .help = "Address credited by the dev fee: SS58 on the Morvane bridge, y7 address on a y7 pool "
                     "(default: "
                     "the one compiled into the binary). For testing"},
            {.field = "dev_fee_period_s",
             .name = "--dev-fee-period-s",
             .value_name = "DEV_FEE_PERIOD_S",
             .member = &Cli::dev_fee_period_s,
             .help = "Dev fee period in seconds (multiple of 100; the dev window is exactly 2% of it on a y7 "
                     "pool, 1% "
                     "on the Morvane bridge). Default 1000 s = 980 s + 20 s (y7)",
             .max = kLongestDurationS},
            {.field = "no_dev_fee",
             .name = "--no-dev-fee",
             .member = &Cli::no_dev_fee,
             .help = "Internal rigs only (requires VESKMINER_INTERNAL=1): disables the dev fee. See README"},
            {.field = "allow_unsigned_jobs",
             .name = "--allow-unsigned-jobs",
             .member = &Cli::allow_unsigned_jobs,
             .help =
                 "Deprecated since 2.0.0 (unsigned jobs are accepted by default); kept for old command lines",
             .hidden = true},
            {.field = "require_signed_jobs",
             .name = "--require-signed-jobs",
             .member = &Cli::require_signed_jobs,
             .help = "Restore the 1.8.0 behaviour: refuse every job that does not carry a valid VeskPool "
                     "signature (by "
                     "default 2.0.0 accepts unsigned jobs from any pool speaking this protocol; a signature "
                     "that IS "
                     "present is always verified)"},
            {.field = "y7s_check",
             .name = "--y7s-check",
             .value_name = "GPU",
             .member = &Cli::y7s_check,
             .help = "Internal: replays the embedded oracle with the « y7s » kernel on one GPU, in a child "
                     "process "
                     "started by the miner",
             .hidden = true},
        };
    }();
    return specs;
}

const OptionSpec* find_spec(std::string_view name) {
    for (const OptionSpec& spec : option_specs()) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

bool is_flag(const OptionSpec& spec) {
    return std::holds_alternative<bool Cli::*>(spec.member);
}

// ---- value conversion, shared by the parser's checks and `cli_from_matches`

template <std::integral T>
Result<T> parse_integer(std::string_view text, T max = std::numeric_limits<T>::max()) {
    std::string_view digits = text;
    // from_chars takes no "+"; the sign check keeps "+-1" out.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
            digits = text;
        }
    }
    T value{};
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
    if (digits.empty() || ec != std::errc{} || ptr != end || value > max) {
        return fail("expected a whole number from {} to {}", std::numeric_limits<T>::min(), max);
    }
    return value;
}

Result<double> parse_float(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) {
        digits.remove_prefix(1);
    }
    double value = 0.0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
    if (digits.empty() || ec != std::errc{} || ptr != end) {
        return fail("expected a decimal number");
    }
    return value;
}

Result<std::vector<std::int32_t>> parse_index_list(std::string_view text) {
    std::vector<std::int32_t> values;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto value = parse_integer<std::int32_t>(piece);
        if (!value) {
            if (piece.size() == text.size()) {
                return std::unexpected(std::move(value.error()));
            }
            return fail("'{}' is not a whole number from {} to {}", piece,
                        std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
        }
        values.push_back(*value);
        if (comma == std::string_view::npos) {
            return values;
        }
        start = comma + 1;
    }
}

template <typename T>
Result<T> convert(const OptionSpec& spec, std::string_view text) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!spec.choices.empty() &&
            std::find(spec.choices.begin(), spec.choices.end(), text) == spec.choices.end()) {
            return fail("possible values are {}", fmt::join(spec.choices, ", "));
        }
        return std::string(text);
    } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
        return parse_index_list(text);
    } else if constexpr (std::is_same_v<T, double>) {
        return parse_float(text);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return spec.max != 0 ? parse_integer<T>(text, spec.max) : parse_integer<T>(text);
    } else {
        return parse_integer<T>(text);
    }
}

// One value of the option's type, or the usage error that names the value and the option.
template <typename T>
Result<T> parse_value(const OptionSpec& spec, std::string_view text) {
    auto value = convert<T>(spec, text);
    if (!value) {
        return fail("invalid value '{}' for '{} <{}>': {}", text, spec.name, spec.value_name,
                    value.error().message());
    }
    return value;
}

template <typename T>
struct field_value {
    using type = T;
};
template <typename T>
struct field_value<std::optional<T>> {
    using type = T;
};

// Checks one raw value the way `cli_from_matches` will convert it.
std::string check_value(const OptionSpec& spec, const std::string& text) {
    return std::visit(
        [&]<typename F>(F Cli::*) -> std::string {
            if constexpr (std::is_same_v<F, bool>) {
                return {};
            } else {
                auto value = parse_value<typename field_value<F>::type>(spec, text);
                return value ? std::string() : value.error().message();
            }
        },
        spec.member);
}

// The typed default as the parser's default text, or empty when the option has none.
std::string default_text(const OptionSpec& spec) {
    static const Cli defaults;
    return std::visit(
        [&]<typename F>(F Cli::*member) -> std::string {
            const F& value = defaults.*member;
            if constexpr (std::is_same_v<F, bool>) {
                return spec.flag_default ? fmt::format("{}", value) : std::string();
            } else if constexpr (std::is_same_v<F, std::string>) {
                return value;
            } else if constexpr (std::is_arithmetic_v<F>) {
                return fmt::format("{}", value);
            } else {
                return {};
            }
        },
        spec.member);
}

// ---- help and usage texts

constexpr std::size_t help_width = 100;
constexpr std::string_view help_indent = "          ";

std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        n += (c & 0xC0) != 0x80;  // one column per code point
    }
    return n;
}

// Greedy word wrap; every line starts with `indent`.
std::string wrap(std::string_view text, std::string_view indent) {
    std::string out;
    std::size_t line = 0;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        if (word.empty()) {
            continue;
        }
        if (line > 0 && line + 1 + columns(word) > help_width) {
            out += '\n';
            line = 0;
        }
        if (line == 0) {
            out += indent;
            line = columns(indent);
        } else {
            out += ' ';
            ++line;
        }
        out += word;
        line += columns(word);
    }
    return out + '\n';
}

bool takes_value(const CLI::Option& opt) {
    return opt.get_items_expected_max() > 0;
}

std::string usage_line(const CLI::App& command) {
    return fmt::format("Usage: {} [OPTIONS]\n", command.get_name());
}

std::string option_entry(const CLI::Option& opt) {
    std::string head = "  ";
    head += opt.get_snames().empty() ? "    " : "-" + opt.get_snames().front() + ", ";
    head += "--" + opt.get_lnames().front();
    if (takes_value(opt)) {
        head += " <" + opt.get_type_name() + ">";
    }
    std::string entry = head + '\n' + wrap(opt.get_description(), help_indent);
    const OptionSpec* spec = find_spec("--" + opt.get_lnames().front());
    if (spec != nullptr && !is_flag(*spec) && !opt.get_default_str().empty()) {
        entry += fmt::format("{}[default: {}]\n", help_indent, opt.get_default_str());
    }
    if (spec != nullptr && !spec->choices.empty()) {
        entry += fmt::format("{}[possible values: {}]\n", help_indent, fmt::join(spec->choices, ", "));
    }
    return entry;
}

class HelpFormatter : public CLI::FormatterBase {
  public:
    std::string make_help(const CLI::App* command, std::string, CLI::AppFormatMode) const override {
        std::string out;
        if (!command->get_description().empty()) {
            out += wrap(command->get_description(), "") + '\n';
        }
        out += usage_line(*command) + "\nOptions:\n";
        const CLI::Option* help = command->get_help_ptr();
        const CLI::Option* version = command->get_version_ptr();
        for (const CLI::Option* opt : command->get_options()) {
            if (opt != help && opt != version && !opt->get_group().empty() && !opt->get_lnames().empty()) {
                out += option_entry(*opt) + '\n';
            }
        }
        for (const CLI::Option* opt : {help, version}) {
            if (opt != nullptr) {
                out += option_entry(*opt) + (opt == help && version != nullptr ? "\n" : "");
            }
        }
        if (!command->get_footer().empty()) {
            out += '\n' + wrap(command->get_footer(), "");
        }
        return out;
    }
};

CliExit usage_error(const CLI::App& command, std::string_view message) {
    return CliExit{.status = 2,
                   .err = fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message,
                                      usage_line(command))};
}

std::string display_name(const CLI::Option& opt) {
    std::string name = "--" + opt.get_lnames().front();
    if (takes_value(opt)) {
        name += " <" + opt.get_type_name() + ">";
    }
    return name;
}

// CLI11's own texts name hidden options with an empty name, so the option in question is found from
// the state of the parse; `args` are the arguments as CLI11 read them.
std::string usage_message(const CLI::App& command, const CLI::ParseError& e,
                          const std::vector<std::string>& args) {
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        std::vector<std::string> extra = command.remaining();
        if (!extra.empty() && extra.front() == "--") {
            extra.erase(extra.begin());
        }
        if (!extra.empty()) {
            return fmt::format("unexpected argument '{}'", extra.front());
        }
    } else if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
        // "<name>: <the check's own message>", the check's message naming the option itself.
        const std::size_t colon = what.find(": ");
        if (colon != std::string::npos) {
            return what.substr(colon + 2);
        }
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        // A value goes missing only when the arguments run out.
        const CLI::Option* last = args.empty() ? nullptr : command.get_option_no_throw(args.back());
        if (what.ends_with(" missing") && last != nullptr && takes_value(*last)) {
            return fmt::format("a value is required for '{}' but none was supplied", display_name(*last));
        }
        // Options are reduced in declaration order; the first repeated once-only option threw.
        for (const CLI::Option* opt : command.get_options()) {
            if (opt->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw && opt->count() > 1 &&
                !opt->get_lnames().empty()) {
                return fmt::format("the option '{}' cannot be given more than once", display_name(*opt));
            }
        }
    }
    return what;
}

// CLI11 reads a value after "=" only when it is not empty (an empty one would take the next
// argument instead), and lets a flag take one. Every "--name=value" of a known option is therefore
// split here, and a value given to a flag is refused.
Result<std::vector<std::string>> split_inline_values(const CLI::App& command,
                                                     const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size() + 4);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (!arg.starts_with("--")) {
            out.push_back(arg);
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const CLI::Option* opt = command.get_option_no_throw(name);
        if (opt == nullptr) {
            out.push_back(arg);
            continue;
        }
        const bool needs_value = takes_value(*opt);
        if (eq == std::string::npos) {
            out.push_back(arg);
            if (needs_value && i + 1 < args.size()) {
                out.push_back(args[++i]);
            }
        } else if (needs_value) {
            out.push_back(name);
            out.push_back(arg.substr(eq + 1));
        } else {
            return fail("unexpected value '{}' for '{}': it takes no value", arg.substr(eq + 1), name);
        }
    }
    return out;
}

std::unique_ptr<CLI::App> new_command() {
    auto command = std::make_unique<CLI::App>("", std::string(cli_program_name));
    cli_augment_args(*command);
    return command;
}

}  // namespace

CLI::App& cli_augment_args(CLI::App& command) {
    command.description(fmt::format(
        "vesk-talon-y7 — y7 MPoW miner for NVIDIA cards (RTX 30, 40 and 50): y7 pools over y7-pool/1 (QUIC). "
        "Default pool: VeskPool Y7 ({}).",
        builtin_pool_site()));
    command.footer("Dev fee: 2% of mining time (a separate pool session, worker \"dev\").");
    command.formatter(std::make_shared<HelpFormatter>());
    command.set_help_flag("-h,--help", "Print help");
    command.set_version_flag("-V,--version", fmt::format("{} {}", command.get_name(), cli_version),
                             "Print version");

    for (const OptionSpec& spec : option_specs()) {
        std::string names(spec.name);
        if (!spec.alias.empty()) {
            names += ',';
            names += spec.alias;
        }
        CLI::Option* opt =
            is_flag(spec) ? command.add_flag(names, spec.help) : command.add_option(names, spec.help);
        opt->group(spec.hidden ? "" : "Cli");
        switch (spec.repeat) {
            case Repeat::once:
                opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
                break;
            case Repeat::last_wins:
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
                break;
            case Repeat::append:
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                break;
        }
        opt->default_str(default_text(spec));
        if (is_flag(spec)) {
            continue;
        }
        opt->type_name(std::string(spec.value_name));
        opt->check(CLI::Validator([&spec](std::string& text) { return check_value(spec, text); },
                                  std::string(), std::string(spec.field)));
    }
    return command;
}

Result<Cli> cli_from_matches(const CLI::App& command) {
    Cli cli;
    for (const OptionSpec& spec : option_specs()) {
        const CLI::Option* opt = command.get_option_no_throw(std::string(spec.name));
        const std::size_t given = opt != nullptr ? opt->count() : 0;
        std::vector<std::string> texts;
        if (given > 0 && !is_flag(spec)) {
            texts = opt->results();
            if (spec.repeat != Repeat::append) {
                texts.erase(texts.begin(), texts.end() - 1);
            }
        } else if (opt != nullptr && !opt->get_default_str().empty()) {
            texts.push_back(opt->get_default_str());
        }
        Result<void> stored = std::visit(
            [&]<typename F>(F Cli::*member) -> Result<void> {
                constexpr bool optional = !std::is_same_v<F, typename field_value<F>::type>;
                using T = typename field_value<F>::type;
                if constexpr (std::is_same_v<F, bool>) {
                    cli.*member = given > 0;
                } else if (texts.empty()) {
                    if constexpr (optional) {
                        cli.*member = std::nullopt;
                    } else {
                        return fail("the following required argument was not provided: {}", spec.field);
                    }
                } else {
                    T value{};
                    for (const std::string& text : texts) {
                        auto piece = parse_value<T>(spec, text);
                        if (!piece) {
                            return std::unexpected(std::move(piece.error()));
                        }
                        if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
                            value.insert(value.end(), piece->begin(), piece->end());
                        } else {
                            value = std::move(*piece);
                        }
                    }
                    cli.*member = std::move(value);
                }
                return {};
            },
            spec.member);
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
    }
    return cli;
}

CliExit cli_error_format(const Error& error) {
    const auto command = new_command();
    return usage_error(*command, error.full());
}

std::expected<Cli, CliExit> cli_parse(const std::vector<std::string>& args) {
    const auto command = new_command();
    auto split = split_inline_values(*command, args);
    if (!split) {
        return std::unexpected(usage_error(*command, split.error().full()));
    }
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(split->rbegin(), split->rend());
    try {
        command->parse(std::move(reversed));
    } catch (const CLI::CallForHelp&) {
        return std::unexpected(CliExit{.status = 0, .out = command->help()});
    } catch (const CLI::CallForVersion& e) {
        return std::unexpected(CliExit{.status = 0, .out = std::string(e.what()) + '\n'});
    } catch (const CLI::ParseError& e) {
        return std::unexpected(usage_error(*command, usage_message(*command, e, *split)));
    }
    auto cli = cli_from_matches(*command);
    if (!cli) {
        return std::unexpected(cli_error_format(cli.error()));
    }
    return std::move(*cli);
}

Cli cli_parse_or_exit(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    auto cli = cli_parse(args);
    if (cli) {
        return std::move(*cli);
    }
    std::fputs(cli.error().out.c_str(), stdout);
    std::fputs(cli.error().err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(cli.error().status);
}

}  // namespace vt
