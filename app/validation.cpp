#include "app/validation.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace vt {

std::vector<std::string> y7s_child_args(const Cli& cli, int32_t gpu) {
    std::vector<std::string> args = {"--y7s-check", fmt::format("{}", gpu), "--color", cli.color};
    if (cli.blocks) {
        args.emplace_back("--blocks");
        args.push_back(fmt::format("{}", *cli.blocks));
    }
    if (cli.threads) {
        args.emplace_back("--threads");
        args.push_back(fmt::format("{}", *cli.threads));
    }
    if (cli.iters) {
        args.emplace_back("--iters");
        args.push_back(fmt::format("{}", *cli.iters));
    }
    return args;
}

Error y7s_check_error(const Error& os_error) {
    return Error(fmt::format("y7s check process: {}", os_error.full()));
}

std::string exit_status_text(uint32_t status) {
    if (status & 0x80000000u)
        return fmt::format("exit code: {:#x}", status);
    return fmt::format("exit code: {}", status);
}

namespace {

// How often the wait for a child looks at the stop request.
constexpr std::chrono::milliseconds kStopPoll{100};
// After a stop request the children are asked to stop, given this long to end on their own, and then
// ended.
constexpr std::chrono::milliseconds kStopGrace{500};
// How much longer the ended children are waited for: a child that a driver call holds may outlast its
// kill, and the interrupt must still end the program in a few seconds.
constexpr std::chrono::milliseconds kKilledGrace{5000};

Result<void> interrupted_check() {
    return fail("y7s check interrupted");
}

std::chrono::milliseconds time_until(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
}

using Outcomes = std::vector<std::optional<Result<void>>>;

// After a stop request, gives every child without an outcome one: each is asked to stop and given a
// moment to end on its own; those still running are then killed and waited for again, also when the
// kill failed (a child that ended meanwhile may refuse it). The outcome is the interruption, or the
// error of a wait that failed or of a child still running after its kill.
void stop_children(std::vector<Result<ChildProcess>>& children, Outcomes& outcomes) {
    std::vector<size_t> running;
    for (size_t i = 0; i < children.size(); ++i) {
        if (outcomes[i])
            continue;
        running.push_back(i);
        // A child that cannot be asked is killed after the grace all the same.
        (void)ask_process_to_stop(*children[i]);
    }
    // Waits for each running child until `deadline`; those still running stay in `running`.
    const auto wait_until = [&](std::chrono::steady_clock::time_point deadline) {
        std::vector<size_t> still;
        for (size_t i : running) {
            auto ended = wait_process_for(*children[i], time_until(deadline));
            if (!ended)
                outcomes[i] = std::unexpected(y7s_check_error(ended.error()));
            else if (*ended)
                outcomes[i] = interrupted_check();
            else
                still.push_back(i);
        }
        running = std::move(still);
    };
    wait_until(std::chrono::steady_clock::now() + kStopGrace);
    std::vector<Result<void>> kills(children.size());
    for (size_t i : running)
        kills[i] = kill_process(*children[i]);
    wait_until(std::chrono::steady_clock::now() + kKilledGrace);
    for (size_t i : running)
        outcomes[i] = std::unexpected(
            y7s_check_error(kills[i] ? Error("still running after it was killed") : kills[i].error()));
}

}  // namespace

std::vector<Y7sCheck> run_y7s_checks_with(const Result<std::string>& executable, const Cli& cli,
                                          const std::vector<int32_t>& gpus, const StopFlag& stop) {
    std::vector<Y7sCheck> results;
    results.reserve(gpus.size());
    if (!executable) {
        for (int32_t gpu : gpus)
            results.push_back({gpu, fail("current executable: {}", executable.error().full())});
        return results;
    }
    if (flag_up(stop)) {
        for (int32_t gpu : gpus)
            results.push_back({gpu, interrupted_check()});
        return results;
    }

    // Every child is started before the first is waited for, so that they all run at the same time.
    std::vector<Result<ChildProcess>> children;
    children.reserve(gpus.size());
    for (int32_t gpu : gpus)
        children.push_back(start_process(*executable, y7s_child_args(cli, gpu)));

    Outcomes outcomes(gpus.size());
    for (size_t i = 0; i < gpus.size(); ++i)
        if (!children[i])
            outcomes[i] = std::unexpected(y7s_check_error(children[i].error()));
    // The wait has no limit of its own, but it looks at the stop request between short waits.
    for (size_t i = 0; i < gpus.size() && !flag_up(stop); ++i) {
        while (!outcomes[i] && !flag_up(stop)) {
            auto status = wait_process_for(*children[i], kStopPoll);
            if (!status)
                outcomes[i] = std::unexpected(y7s_check_error(status.error()));
            else if (*status && **status != 0)
                outcomes[i] = fail("y7s check process ended with status {}", exit_status_text(**status));
            else if (*status)
                outcomes[i] = Result<void>();
        }
    }
    if (flag_up(stop))
        stop_children(children, outcomes);

    for (size_t i = 0; i < gpus.size(); ++i)
        results.push_back({gpus[i], std::move(*outcomes[i])});
    return results;
}

std::vector<Y7sCheck> run_y7s_checks(const Cli& cli, const std::vector<int32_t>& gpus) {
    if (gpus.empty())
        return {};
    return run_y7s_checks_with(current_executable_path(), cli, gpus, quit_flag);
}

}  // namespace vt
