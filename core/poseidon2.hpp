#pragma once
// The proof-of-work hash: a sponge (rate 8, capacity 4) over the width-12 Poseidon2 permutation on the
// Goldilocks field, hashing a 96-byte preimage to a 64-byte digest. Pure functions: no state between
// calls, no lock, no allocation, no failure; any thread may call them at any time.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/poseidon2_constants.hpp"

namespace vt {

inline constexpr std::string_view POSEIDON2_MODULE_NAME = "mp-poseidon-core";
inline constexpr std::string_view POSEIDON2_MODULE_VERSION = "3.1.0";

inline constexpr size_t POSEIDON2_RATE = 8;
inline constexpr size_t PREIMAGE_SIZE = 96;
inline constexpr size_t DIGEST_SIZE = 64;
// The first two absorbed blocks (the header and the nonce's high half) and the last one (the nonce's
// low half).
inline constexpr size_t PREIMAGE_PREFIX_SIZE = 64;
inline constexpr size_t PREIMAGE_TAIL_SIZE = 32;

using Poseidon2State = std::array<uint64_t, POSEIDON2_WIDTH>;
using Digest = std::array<uint8_t, DIGEST_SIZE>;
using PreimageBytes = std::array<uint8_t, PREIMAGE_SIZE>;
using PreimageTail = std::array<uint8_t, PREIMAGE_TAIL_SIZE>;

// The working record of one hash; it lives for one call and is never shared.
struct Poseidon2Sponge {
    std::array<uint64_t, POSEIDON2_RATE> rate{};
    Poseidon2State state{};
    uint32_t buffered = 0;  // elements waiting in `rate`, 0 to 7 between steps
    const Poseidon2Table* constants = &POSEIDON2_CONSTANTS;
};

// Each 8-byte little-endian group of the digest is a canonical field element, element 0 first.
Digest poseidon2_hash_96(std::span<const uint8_t, PREIMAGE_SIZE> preimage);

// The sponge state once the first 64 bytes of a preimage are absorbed. Every preimage that begins with
// the same header and nonce high half shares it, and hashing from it saves two of the five
// permutations. Wiped when destroyed, like the sponge of a single hash.
struct Poseidon2Midstate {
    Poseidon2State state{};

    Poseidon2Midstate() = default;
    Poseidon2Midstate(const Poseidon2Midstate&) = default;
    Poseidon2Midstate& operator=(const Poseidon2Midstate&) = default;
    ~Poseidon2Midstate();
};

Poseidon2Midstate poseidon2_midstate(std::span<const uint8_t, PREIMAGE_PREFIX_SIZE> prefix);

// The digest of the prefix of `midstate` followed by `tail`: poseidon2_hash_96 of those 96 bytes.
Digest poseidon2_hash_tail(const Poseidon2Midstate& midstate,
                           std::span<const uint8_t, PREIMAGE_TAIL_SIZE> tail);

// digests[i] = poseidon2_hash_96(preimages[i]) for every i; the spans must have the same size (a
// mismatch ends the program). Several preimages are hashed at once, in the vector lanes that the
// processor and the operating system allow, else four interleaved in scalar code.
void poseidon2_hash_96_batch(std::span<const PreimageBytes> preimages, std::span<Digest> digests);

// digests[i] = poseidon2_hash_tail(midstate, tails[i]) for every i, batched in the same way.
void poseidon2_hash_tail_batch(const Poseidon2Midstate& midstate, std::span<const PreimageTail> tails,
                               std::span<Digest> digests);

// The name of the path the batch calls take on this machine: "scalar", "avx2" or "avx512".
std::string_view poseidon2_batch_path_name();

// The permutation in place. Input words may be partly reduced (any 64-bit word stands for its residue);
// output words are partly reduced. The table's words must be canonical, as POSEIDON2_CONSTANTS are.
void poseidon2_permute(Poseidon2State& state, const Poseidon2Table& constants = POSEIDON2_CONSTANTS);

// Adds the buffered elements into state elements 0 to 7, permutes, and empties the buffer.
void sponge_absorb(Poseidon2Sponge& sponge);

// Adds the 12 round constants, applies x^7 to every element, then the external linear layer.
void full_round(Poseidon2State& state, std::span<const uint64_t, POSEIDON2_WIDTH> round_constants);

// The external linear layer (2*M4 on the diagonal blocks, M4 elsewhere); results partly reduced.
void external_linear_layer(Poseidon2State& state);

// The same map for the host-side first round of a launch: any 64-bit input word is taken modulo p and
// every output word is canonical. Straight-line code with no data-dependent branch.
void midstate_external_layer(Poseidon2State& state);

}  // namespace vt
