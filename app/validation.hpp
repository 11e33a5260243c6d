#pragma once
// The y7s validation: the program runs itself once per GPU in the hidden check mode, all children at
// the same time, and judges each GPU by its child's exit status alone.

#include <cstdint>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "common/run_state.hpp"
#include "platform/error.hpp"

namespace vt {

struct Y7sCheck {
    int32_t gpu = 0;
    Result<void> outcome;
};

// One entry per GPU of the list, in list order; the call as a whole never fails. A raised quit flag
// ends the wait: the children are given a moment to end on their own and are then ended, so that
// none outlives the call. A child that cannot be waited for, or still runs a few seconds after its
// kill, has that error as its outcome; the others are interrupted.
std::vector<Y7sCheck> run_y7s_checks(const Cli& cli, const std::vector<int32_t>& gpus);
// The same with the executable's path given (or the error of looking it up) and the stop request.
std::vector<Y7sCheck> run_y7s_checks_with(const Result<std::string>& executable, const Cli& cli,
                                          const std::vector<int32_t>& gpus, const StopFlag& stop = quit_flag);

// The child's arguments: "--y7s-check", the GPU, "--color" and the parent's value, then the geometry
// options the parent was given. Nothing else, so the child uses every other default.
std::vector<std::string> y7s_child_args(const Cli& cli, int32_t gpu);

// "y7s check process: {}".
Error y7s_check_error(const Error& os_error);

// "exit code: 1", or "exit code: 0x8000000b" when the top bit is set (a crash).
std::string exit_status_text(uint32_t status);

}  // namespace vt
