// A device's first use decides its primary context's flags; each creation decides its events' flags.
// One test, in a process of its own, so that no device has been used before it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu_host/contexts.hpp"
#include "platform/os.hpp"
#include "tests/gpu_host/support.hpp"

namespace vt::test {
namespace {

struct PrimaryState {
    unsigned int flags = 99;
    int retained = -1;
};

PrimaryState primary(int ordinal) {
    PrimaryState s;
    EXPECT_EQ(Softgpu::get().primary_ctx_state(ordinal, &s.flags, &s.retained), 0);
    return s;
}

unsigned int event_flags(CUevent e) {
    unsigned int flags = 99;
    EXPECT_EQ(Softgpu::get().event_flags(e, &flags), 0);
    return flags;
}

void expect_event_flags(const MineCtx* c, unsigned int done) {
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(event_flags(c->ev_done[b]), done);
        EXPECT_EQ(event_flags(c->ev_k0[b]), 0u);
        EXPECT_EQ(event_flags(c->ev_k1[b]), 0u);
        unsigned int stream_flags = 99;
        EXPECT_EQ(Softgpu::get().stream_flags(c->streams[b], &stream_flags), 0);
        EXPECT_EQ(stream_flags, 1u);
    }
}

void expect_event_flags(const PrimeCtx* c, unsigned int done) {
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(event_flags(c->ev_done[b]), done);
        EXPECT_EQ(event_flags(c->ev_k0[b]), 0u);
        EXPECT_EQ(event_flags(c->ev_k1[b]), 0u);
    }
}

TEST(FirstUse, SpinSettingAndRetainFailures) {
    vt::env_unset("VESKMINER_CPU_SPIN");
    register_mining_images();
    char err[256] = {};
    for (int d = 0; d < 3; ++d)
        EXPECT_EQ(primary(d).retained, 0) << "device queries retain nothing";

    // A failed retain leaves the slot empty; the next use retains.
    {
        FaultScope faults("cuDevicePrimaryCtxRetain:1:2");
        EXPECT_EQ(mine_ctx_create_energy(0, 0, err, sizeof err), nullptr);
        EXPECT_EQ(std::string(err), std::string("CUDA device: ") + driver_error_text(2));
    }
    EXPECT_EQ(primary(0).retained, 0);
    MineCtx* blocking = mine_ctx_create_energy(0, 0, err, sizeof err);
    ASSERT_NE(blocking, nullptr) << err;
    EXPECT_EQ(primary(0).retained, 1);
    EXPECT_EQ(primary(0).flags, 4u);
    expect_event_flags(blocking, 3);

    // The variable counts from the moment it is present, with any value, also empty.
    vt::env_set("VESKMINER_CPU_SPIN", "");
    PrimeCtx* spinning = prime_ctx_create(1, mvn_image_prime.data, mvn_image_prime.size, err, sizeof err);
    ASSERT_NE(spinning, nullptr) << err;
    EXPECT_EQ(primary(1).retained, 1);
    EXPECT_EQ(primary(1).flags, 0u);
    expect_event_flags(spinning, 2);
    MineCtx* later = mine_ctx_create_compact(0, 0, err, sizeof err);
    ASSERT_NE(later, nullptr) << err;
    EXPECT_EQ(primary(0).flags, 4u) << "decided at the device's first use";
    expect_event_flags(later, 2);

    // A refused flag setting is ignored.
    vt::env_unset("VESKMINER_CPU_SPIN");
    {
        FaultScope faults("cuDevicePrimaryCtxSetFlags_v2:1:708");
        MineCtx* third = mine_ctx_create_energy(2, 0, err, sizeof err);
        ASSERT_NE(third, nullptr) << err;
        EXPECT_EQ(primary(2).retained, 1);
        EXPECT_EQ(calls("cuDevicePrimaryCtxRetain"), 1u);
        expect_event_flags(third, 3);
        mine_ctx_destroy(third);
    }
    PrimeCtx* blocking_again =
        prime_ctx_create(1, mvn_image_prime.data, mvn_image_prime.size, err, sizeof err);
    ASSERT_NE(blocking_again, nullptr) << err;
    EXPECT_EQ(primary(1).flags, 0u);
    expect_event_flags(blocking_again, 3);

    // Retained once per device: later uses only make the context current.
    Softgpu::get().set_faults("");
    MineCtx* again = mine_ctx_create_energy(1, 0, err, sizeof err);
    ASSERT_NE(again, nullptr) << err;
    EXPECT_EQ(calls("cuDevicePrimaryCtxRetain"), 0u);
    EXPECT_EQ(calls("cuDeviceGet"), 0u);

    mine_ctx_destroy(again);
    prime_ctx_destroy(blocking_again);
    mine_ctx_destroy(later);
    prime_ctx_destroy(spinning);
    mine_ctx_destroy(blocking);
}

}  // namespace
}  // namespace vt::test
