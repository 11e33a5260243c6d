#pragma once
// Shared pieces of the host-layer suites that run against softgpu.

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/goldilocks.hpp"
#include "core/poseidon2.hpp"
#include "gpu_host/gpu_host.h"
#include "gpu_host/kernels/images.h"
#include "tests/support/host_midstate.hpp"
#include "tests/support/softgpu_switches.hpp"

namespace vt::test {

inline void register_mining_images() {
    mvn_register_images(mvn_image_energy.data, mvn_image_compact.data);
}

template <size_t N>
std::array<uint8_t, N> random_bytes(std::mt19937_64& rng) {
    std::array<uint8_t, N> out{};
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

inline Digest host_hash(const uint8_t* hdr32, const uint8_t* nhi32, const uint8_t* nlo32) {
    std::array<uint8_t, 96> pre{};
    std::memcpy(pre.data(), hdr32, 32);
    std::memcpy(pre.data() + 32, nhi32, 32);
    std::memcpy(pre.data() + 64, nlo32, 32);
    return poseidon2_hash_96(pre);
}

}  // namespace vt::test
