// Which lanes the batch calls run on: chosen from what the processor reports, and trusted only after
// they give the scalar words on a few fixed states.

#include <fmt/format.h>

#include "common/console.hpp"
#include "core/goldilocks.hpp"
#include "core/poseidon2_lanes.hpp"

namespace vt::poseidon2_lanes {

constinit const LanePath SCALAR_PATH{"scalar", permute_x4_scalar};
constinit const LanePath AVX2_PATH{"avx2", permute_x4_avx2};
constinit const LanePath AVX512_PATH{"avx512", permute_x4_avx512, permute_x8_avx512, permute_x16_avx512};

namespace {

// Processors that run each 256-bit operation as two 128-bit halves, where four AVX2 lanes are no
// faster than the scalar code (1.01 times on Zen): AMD before Zen 2, that is Zen and Zen+ (family 17h,
// models below 30h) and Excavator (family 15h, the only earlier AMD core with AVX2).
bool splits_256_bit_operations(const HostCpu& cpu) {
    return cpu.vendor == CpuVendor::amd && (cpu.family < 0x17 || (cpu.family == 0x17 && cpu.model < 0x30));
}

// Lane 0 all zeros, lane 1 all ones, the others a mix of words on the edges of the folds and words
// spread over the whole range.
template <size_t L>
LaneWords<L> check_states() {
    constexpr uint64_t kEdges[] = {0,
                                   ~0ULL,
                                   GOLDILOCKS_P,
                                   GOLDILOCKS_P - 1,
                                   GOLDILOCKS_P + 1,
                                   GOLDILOCKS_EPS,
                                   1ULL << 63,
                                   ~0ULL - GOLDILOCKS_EPS};
    LaneWords<L> st;
    for (size_t lane = 0; lane < L; ++lane)
        for (size_t i = 0; i < POSEIDON2_WIDTH; ++i) {
            const uint64_t spread = 0x9e3779b97f4a7c15ULL * (POSEIDON2_WIDTH * lane + i + 1);
            const uint64_t edge = kEdges[(5 * lane + i) % std::size(kEdges)];
            st.w[i][lane] = lane == 0 ? 0 : lane == 1 ? ~0ULL : (lane + i) % 3 == 0 ? spread : edge;
        }
    return st;
}

template <size_t L>
bool lanes_agree(Permute<L> permute) {
    if (permute == nullptr)
        return true;
    LaneWords<L> st = check_states<L>();
    std::array<Poseidon2State, L> expected;
    for (size_t lane = 0; lane < L; ++lane) {
        expected[lane] = st.lane(lane);
        poseidon2_permute(expected[lane]);
    }
    permute(st);
    for (size_t lane = 0; lane < L; ++lane) {
        const Poseidon2State got = st.lane(lane);
        for (size_t i = 0; i < POSEIDON2_WIDTH; ++i)
            if (gl_canonical(got[i]) != gl_canonical(expected[lane][i]))
                return false;
    }
    return true;
}

}  // namespace

const LanePath& path_for(const HostCpu& cpu) {
    if (cpu.avx512)
        return AVX512_PATH;
    if (cpu.avx2 && !splits_256_bit_operations(cpu))
        return AVX2_PATH;
    return SCALAR_PATH;
}

bool agrees_with_scalar(const LanePath& path) {
    return lanes_agree(path.x4) && lanes_agree(path.x8) && lanes_agree(path.x16);
}

const LanePath& verified(const LanePath& chosen) {
    if (&chosen == &SCALAR_PATH || agrees_with_scalar(chosen))
        return chosen;
    log_line(paint(fmt::format("host hash: the {} lanes disagree with the scalar code on this processor; "
                               "batches are hashed by the scalar code",
                               chosen.name),
                   color::orange));
    return SCALAR_PATH;
}

const LanePath& batch_path() {
    static const LanePath& path = verified(path_for(decode_host_cpu(read_cpuid_bits())));
    return path;
}

}  // namespace vt::poseidon2_lanes
