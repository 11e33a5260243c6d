#pragma once
// Inside the hash: permutations of several states at once, on which the batch calls run, and the rule
// that picks them for this machine. Declared here so that the tests can hold every path against the
// single hash on any machine.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/host_cpu.hpp"
#include "core/poseidon2.hpp"

namespace vt::poseidon2_lanes {

// The states of L lanes, element-major from absorb to squeeze: w[i] holds element i of every lane, so
// that one vector register loads one element of several states.
template <size_t L>
struct LaneWords {
    alignas(64) std::array<std::array<uint64_t, L>, POSEIDON2_WIDTH> w;

    Poseidon2State lane(size_t k) const {
        Poseidon2State s;
        for (size_t i = 0; i < POSEIDON2_WIDTH; ++i)
            s[i] = w[i][k];
        return s;
    }
    void set_lane(size_t k, const Poseidon2State& s) {
        for (size_t i = 0; i < POSEIDON2_WIDTH; ++i)
            w[i][k] = s[i];
    }
};
template <size_t L>
using Permute = void (*)(LaneWords<L>&);

// Four states interleaved in scalar code: the fallback without vector lanes.
void permute_x4_scalar(LaneWords<4>& states);
// Call only where the processor and the operating system allow AVX2 (HostCpu::avx2).
void permute_x4_avx2(LaneWords<4>& states);
// Call only where HostCpu::avx512: four states in YMM registers, eight in ZMM, sixteen as two groups of
// eight interleaved.
void permute_x4_avx512(LaneWords<4>& states);
void permute_x8_avx512(LaneWords<8>& states);
void permute_x16_avx512(LaneWords<16>& states);

// The AVX-512 products and external layer alone on eight lanes (the layer with zero constants), so
// that the tests reach folds that the states of a permutation reach only about once in 2^32 words.
// Call only where HostCpu::avx512.
void products_x8_avx512(const uint64_t* a, const uint64_t* b, uint64_t* product, uint64_t* square);
void external_layer_x8_avx512(LaneWords<8>& states);

// One way to run the batch calls: groups of four always, of eight and sixteen where it has them.
struct LanePath {
    std::string_view name;
    Permute<4> x4;
    Permute<8> x8 = nullptr;
    Permute<16> x16 = nullptr;
};
extern const LanePath SCALAR_PATH;
extern const LanePath AVX2_PATH;
extern const LanePath AVX512_PATH;

// The path for a processor, from what it reports only, so that a machine takes the same path in every
// process.
const LanePath& path_for(const HostCpu& cpu);

// Whether every permutation of `path` gives the scalar words on a few fixed states.
bool agrees_with_scalar(const LanePath& path);

// `chosen` where it agrees with the scalar path; else the scalar path, after one warning line.
const LanePath& verified(const LanePath& chosen);

// The path of the batch calls on this machine: path_for this processor, verified at first use.
const LanePath& batch_path();

// poseidon2_hash_96_batch and poseidon2_hash_tail_batch on `path`.
void hash_96_batch(const LanePath& path, std::span<const PreimageBytes> preimages, std::span<Digest> digests);
void hash_tail_batch(const LanePath& path, const Poseidon2Midstate& midstate,
                     std::span<const PreimageTail> tails, std::span<Digest> digests);

// L hashes on `permute`: whole preimages from the zero state, or tails from a midstate. A pointer may
// repeat, including the output ones (the last write wins, with the same digest). Defined for L = 4, 8
// and 16.
template <size_t L>
void hash_96_lanes(Permute<L> permute, const std::array<const PreimageBytes*, L>& in,
                   const std::array<Digest*, L>& out);
template <size_t L>
void hash_tail_lanes(Permute<L> permute, const Poseidon2Midstate& midstate,
                     const std::array<const PreimageTail*, L>& in, const std::array<Digest*, L>& out);

}  // namespace vt::poseidon2_lanes
