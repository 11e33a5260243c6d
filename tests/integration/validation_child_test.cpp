// The validation child as start-up runs it: the real program in its check mode on the driver stand-in
// (GPU 1 is a 12.0 device), replaying the whole built-in vector set through the y7s search kernel.
#include <gtest/gtest.h>

#include "tests/integration/program_run.hpp"

namespace vt {
namespace {

class ValidationChild : public ProgramRun {};

TEST_F(ValidationChild, PassesOnAWorkingGpu) {
    const Outcome o =
        run({"--y7s-check", "1", "--color", "never", "--blocks", "4", "--threads", "64", "--iters", "2"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "  [3] GPU mining path (midstate+P3+P4): 4096/4096 OK\n")) << o.out;
    EXPECT_TRUE(contains(o.out, " checks OK (grids 4×32×2, 1×32×1 and 4×64×2, all host-rehashed)\n"))
        << o.out;
    EXPECT_TRUE(contains(o.out, "  selftest OK in ")) << o.out;
    EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace vt
