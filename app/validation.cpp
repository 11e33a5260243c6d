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

Result<void> interrupted_check() {
    return fail("y7s check interrupted");
}

// Asks every child still running to stop; the answer of each is awaited by stop_child.
void ask_children_to_stop(std::vector<Result<ChildProcess>>& children) {
    for (Result<ChildProcess>& child : children)
        if (child && child->valid())
            (void)ask_process_to_stop(*child);
}

// Ends a child after a stop request: given until `deadline` to end on its own, then killed. It is
// always waited for, so that none is left behind.
void stop_child(ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    if (auto ended = wait_process_for(child, left); ended && *ended)
        return;
    if (child.valid() && kill_process(child))
        (void)wait_process(child);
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

    std::optional<std::chrono::steady_clock::time_point> stop_deadline;
    for (size_t i = 0; i < gpus.size(); ++i) {
        Result<void> outcome;
        if (!children[i]) {
            outcome = std::unexpected(y7s_check_error(children[i].error()));
            results.push_back({gpus[i], std::move(outcome)});
            continue;
        }
        // The wait has no limit of its own, but it looks at the stop request between short waits.
        for (;;) {
            if (flag_up(stop)) {
                if (!stop_deadline) {
                    ask_children_to_stop(children);
                    stop_deadline = std::chrono::steady_clock::now() + kStopGrace;
                }
                stop_child(*children[i], *stop_deadline);
                outcome = interrupted_check();
                break;
            }
            auto status = wait_process_for(*children[i], kStopPoll);
            if (!status) {
                outcome = std::unexpected(y7s_check_error(status.error()));
                break;
            }
            if (*status) {
                if (**status != 0)
                    outcome = fail("y7s check process ended with status {}", exit_status_text(**status));
                break;
            }
        }
        results.push_back({gpus[i], std::move(outcome)});
    }
    return results;
}

std::vector<Y7sCheck> run_y7s_checks(const Cli& cli, const std::vector<int32_t>& gpus) {
    if (gpus.empty())
        return {};
    return run_y7s_checks_with(current_executable_path(), cli, gpus, quit_flag);
}

}  // namespace vt
