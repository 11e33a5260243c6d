#pragma once
// The host's reference for the GPU midstate: the canonical sponge state after the header and the
// nonce's first half.

#include <array>
#include <cstdint>
#include <cstring>

#include "core/goldilocks.hpp"
#include "core/poseidon2.hpp"

namespace vt::test {

inline std::array<uint64_t, 12> host_midstate(const uint8_t* header32, const uint8_t* nonce_high32) {
    Poseidon2State s{};
    for (const uint8_t* block : {header32, nonce_high32}) {
        for (size_t k = 0; k < 8; ++k) {
            uint32_t e = 0;
            std::memcpy(&e, block + 4 * k, 4);
            s[k] = gl_add(s[k], e);
        }
        poseidon2_permute(s);
    }
    std::array<uint64_t, 12> out{};
    for (size_t k = 0; k < 12; ++k)
        out[k] = gl_canonical(s[k]);
    return out;
}

}  // namespace vt::test
