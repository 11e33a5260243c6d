#pragma once
// Inside the hash: permutations of four states at once, on which the batch calls run. Declared here so
// that the tests can hold every path against the single hash on any machine.

#include <array>
#include <cstddef>

#include "core/poseidon2.hpp"

namespace vt::poseidon2_lanes {

inline constexpr size_t LANES = 4;
using LaneStates = std::array<Poseidon2State, LANES>;
using PermuteX4 = void (*)(LaneStates&);

// Two states interleaved in scalar code, twice: the fallback without vector lanes.
void permute_x4_scalar(LaneStates& states);

// AVX2 present and its register state saved by the operating system (CPUID and XGETBV).
bool avx2_usable();
// Call only where avx2_usable().
void permute_x4_avx2(LaneStates& states);

// The faster of the above on this machine, chosen once by timing both where AVX2 is usable.
PermuteX4 best_permute_x4();

// Four hashes on `permute`: whole preimages from the zero state, or tails from a midstate. A pointer may
// repeat, including the output ones (the last write wins, with the same digest).
void hash_96_x4(PermuteX4 permute, const std::array<const PreimageBytes*, LANES>& in,
                const std::array<Digest*, LANES>& out);
void hash_tail_x4(PermuteX4 permute, const Poseidon2Midstate& midstate,
                  const std::array<const PreimageTail*, LANES>& in, const std::array<Digest*, LANES>& out);

}  // namespace vt::poseidon2_lanes
