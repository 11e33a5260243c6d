#pragma once
// The external round constants as the vector lanes' external layer takes them: that layer sums the
// 32-bit halves of the words apart and adds each round constant's halves to the sums of the layer
// before its round, so that one fold serves both.

#include <array>
#include <cstdint>

#include "core/goldilocks.hpp"
#include "core/poseidon2_constants.hpp"

namespace vt::poseidon2_lanes {

struct SplitConstant {
    uint64_t lo;  // the low half plus the caller's bias
    uint64_t hi;
};
using SplitRow = std::array<SplitConstant, POSEIDON2_WIDTH>;

struct SplitConstants {
    SplitRow first;                    // initial round 0, for the layer that starts the permutation
    std::array<SplitRow, 4> initial;   // initial rounds 1 to 3, then zeros for the layer that ends them
    std::array<SplitRow, 4> terminal;  // terminal rounds 1 to 3, then zeros
};

// lo_bias joins every low half, for a fold that works on biased words.
constexpr SplitConstants split_constants(uint64_t lo_bias) {
    const auto split = [lo_bias](uint64_t c) {
        return SplitConstant{(c & GOLDILOCKS_EPS) + lo_bias, c >> 32};
    };
    SplitConstants t{};
    for (size_t i = 0; i < POSEIDON2_WIDTH; ++i) {
        t.first[i] = split(POSEIDON2_CONSTANTS[RC_EXT_INIT_OFFSET + i]);
        for (size_t r = 0; r < 4; ++r) {
            const bool last = r == 3;
            t.initial[r][i] = split(last ? 0 : POSEIDON2_CONSTANTS[RC_EXT_INIT_OFFSET + 12 * (r + 1) + i]);
            t.terminal[r][i] = split(last ? 0 : POSEIDON2_CONSTANTS[RC_EXT_TERM_OFFSET + 12 * (r + 1) + i]);
        }
    }
    return t;
}

}  // namespace vt::poseidon2_lanes
