/*
 * Resolves the driver's entry points once per process and does the host's share of a launch. A Job
 * holds the fixed bytes and the lanes of index 0; preimage and digest give the expected hash of an
 * index, while midstate feeds first_round, from which mine_block and search_block fill the
 * kernels' parameter blocks. The block must suit the job's layout: mine_block for search == false,
 * search_block for search == true.
 */
#include "testing/softgpu/client.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/goldilocks.hpp"
#include "core/poseidon2.hpp"
#include "platform/dynlib.hpp"

namespace vt::softgpu {

void* Cuda::symbol(const char* name) const {
    return vt::library_symbol(lib, name);
}

// The function-local static makes the first call load the library under the language's own lock.
// If the lambda throws, nothing is stored and the next call tries again.
const Cuda& cuda() {
    static const Cuda c = [] {
        Cuda c;
        c.lib = vt::library_open(SOFTGPU_CUDA_LIBRARY);
        if (c.lib == nullptr)
            throw std::runtime_error("cannot load softgpu from " SOFTGPU_CUDA_LIBRARY);
#define VT_CU(name) c.name = reinterpret_cast<decltype(c.name)>(c.symbol(#name));
#define VT_CU_V2(name) c.name##_v2 = reinterpret_cast<decltype(c.name##_v2)>(c.symbol(#name "_v2"));
        VT_SOFTGPU_ENTRY_POINTS(VT_CU, VT_CU_V2)
#undef VT_CU
#undef VT_CU_V2
        if (c.cuInit(0) != CUDA_SUCCESS)
            throw std::runtime_error("softgpu cuInit failed");
        return c;
    }();
    return c;
}

std::array<uint8_t, 96> Job::preimage(uint32_t index) const {
    std::array<uint8_t, 96> p{};
    std::memcpy(p.data(), header.data(), 32);
    std::memcpy(p.data() + 32, nonce_hi.data(), 32);
    const auto& steps = search ? SEARCH_STEPS : ENERGY_STEPS;
    for (int k = 0; k < 8; ++k) {
        // The step is applied in 64-bit signed arithmetic and then cut to 32 bits, so negative
        // steps work: energy lane 1 has step -17, and index 2 gives its base minus 34.
        const uint32_t lane =
            static_cast<uint32_t>(static_cast<int64_t>(lanes[k]) + steps[k] * int64_t{index});
        std::memcpy(p.data() + 64 + 4 * k, &lane, 4);
    }
    return p;
}

std::array<uint8_t, 64> Job::digest(uint32_t index) const {
    const auto p = preimage(index);
    return poseidon2_hash_96(std::span<const uint8_t, 96>(p));
}

// Absorbs the 64 bytes that are the same for every index: each 32-byte block is added as eight
// 32-bit words to the first eight elements, then permuted. The lanes are left to first_round.
std::array<uint64_t, 12> Job::midstate() const {
    Poseidon2State s{};
    for (const auto* block : {header.data(), nonce_hi.data()}) {
        for (int k = 0; k < 8; ++k) {
            uint32_t w;
            std::memcpy(&w, block + 4 * k, 4);
            s[k] = gl_add(s[k], w);
        }
        poseidon2_permute(s);
    }
    for (auto& w : s)
        w = gl_canonical(w);
    return s;
}

Job make_job(uint32_t seed, bool search) {
    Job j;
    j.search = search;
    uint32_t x = seed * 2654435761u + 12345;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (auto& b : j.header)
        b = static_cast<uint8_t>(next());
    for (auto& b : j.nonce_hi)
        b = static_cast<uint8_t>(next());
    const uint64_t n = next() % 1000;
    std::array<uint32_t, 8> w{};
    for (auto& v : w)
        v = next();
    constexpr uint32_t TOP = 0xC0000000u;
    if (!search) {
        // Lanes with a positive step start below 2^30 and those with a negative step at 0xC0000000
        // or above. The largest step, 34, adds 34 * 2^26 = 2281701376, which still stays below
        // 2^32.
        j.lanes = {static_cast<uint32_t>(n & 0x3FFFFFFF),
                   static_cast<uint32_t>(n >> 30) | TOP,
                   w[2] >> 2,
                   (w[3] >> 2) | TOP,
                   (w[4] >> 2) | TOP,
                   w[5] >> 2,
                   (w[6] >> 2) | TOP,
                   w[7] >> 2};
    } else {
        j.lanes = {static_cast<uint32_t>(n) | TOP,
                   static_cast<uint32_t>(n >> 30) & 0x3FFFFFFF,
                   (w[2] >> 2) | TOP,
                   w[3] >> 2,
                   w[4] >> 2,
                   (w[5] >> 2) | TOP,
                   w[6] >> 2,
                   (w[7] >> 2) | TOP};
    }
    return j;
}

namespace {

// The state before the round-0 S-box for index 0, and u = the external layer of the S-box outputs
// with the two index-dependent elements left out.
void first_round(const Job& job, int a, int b, Poseidon2State& s, Poseidon2State& u) {
    const auto mid = job.midstate();
    for (int k = 0; k < 12; ++k)
        s[k] = gl_canonical(mid[k]);
    for (int k = 0; k < 8; ++k)
        s[k] = gl_add_canonical(s[k], job.lanes[k]);
    midstate_external_layer(s);
    for (int k = 0; k < 12; ++k)
        s[k] = gl_add_canonical(s[k], POSEIDON2_CONSTANTS[k]);
    // The layer is linear, so the terms of elements a and b, zero here, can be added later for
    // each index.
    for (int k = 0; k < 12; ++k)
        u[k] = (k == a || k == b) ? 0 : gl_canonical(gl_sbox(s[k]));
    midstate_external_layer(u);
}

}  // namespace

MineBlock mine_block(const Job& job) {
    Poseidon2State s{}, u{};
    first_round(job, 4, 8, s, u);
    MineBlock m{};
    for (int k = 0; k < 12; ++k)
        m.h[k] = u[k];
    m.w4 = s[4];
    m.w8 = s[8];
    return m;
}

SearchBlock search_block(const Job& job, uint32_t nonce_start, uint32_t tgt32, uint32_t iters) {
    Poseidon2State s{}, u{};
    first_round(job, 0, 4, s, u);
    SearchBlock p{};
    // Unlike mine_block, this already adds the second group of twelve round constants to the
    // layer's output.
    for (int k = 0; k < 12; ++k)
        p.p[k] = gl_add_canonical(u[k], POSEIDON2_CONSTANTS[12 + k]);
    p.w0 = s[0];
    p.w4 = s[4];
    p.nonce_start = nonce_start;
    p.tgt32 = tgt32;
    p.iters = iters;
    return p;
}

uint32_t digest_head(const std::array<uint8_t, 64>& d) {
    return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

}  // namespace vt::softgpu
