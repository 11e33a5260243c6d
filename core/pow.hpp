#pragma once
// Layouts and arithmetic around the proof-of-work hash: preimage and nonce forms, targets, difficulty.
// Nothing here keeps state.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "core/poseidon2.hpp"
#include "platform/error.hpp"

namespace vt {

inline constexpr size_t HEADER_SIZE = 32;
inline constexpr size_t NONCE_SIZE = 64;
inline constexpr size_t NONCE_HALF = 32;
inline constexpr size_t NONCE_FIXED_SIZE = 24;
inline constexpr size_t NONCE_LANES = 8;
inline constexpr size_t TARGET_SIZE = 64;

using Header = std::array<uint8_t, HEADER_SIZE>;
using Nonce = std::array<uint8_t, NONCE_SIZE>;
// A 512-bit big-endian number.
using Target = std::array<uint8_t, TARGET_SIZE>;
using Preimage = std::array<uint8_t, PREIMAGE_SIZE>;
using BaseLanes = std::array<uint32_t, NONCE_LANES>;
using LaneSteps = std::array<int64_t, NONCE_LANES>;

// The header followed by the 64 nonce bytes.
inline Preimage make_preimage(const Header& header, const Nonce& nonce) {
    Preimage p;
    std::memcpy(p.data(), header.data(), HEADER_SIZE);
    std::memcpy(p.data() + HEADER_SIZE, nonce.data(), NONCE_SIZE);
    return p;
}

// The hash state after the header and a nonce's high half, which every nonce with that high half
// continues from: poseidon2_hash_tail of it and preimage_tail(nonce) is the digest of the preimage.
Poseidon2Midstate preimage_midstate(const Header& header, std::span<const uint8_t, NONCE_HALF> high);

// The nonce's low half, the part of the preimage after the midstate.
inline PreimageTail preimage_tail(const Nonce& nonce) {
    PreimageTail tail;
    std::memcpy(tail.data(), nonce.data() + NONCE_HALF, PREIMAGE_TAIL_SIZE);
    return tail;
}

// A digest meets a target only when it is strictly below it, both read as 64-byte big-endian numbers.
inline bool digest_below(const Digest& digest, const Target& target) {
    return std::memcmp(digest.data(), target.data(), TARGET_SIZE) < 0;
}

// Without `base_lanes`: the counter form (high half, the 24 fixed bytes, n big-endian); never empty.
// With them: the lane form, lane k = base_k + n * step_k as eight little-endian 32-bit words after the
// high half; empty when n is negative as a signed number or a lane leaves [0, 2^32).
std::optional<Nonce> nonce_from_counter(std::span<const uint8_t, NONCE_HALF> high,
                                        std::span<const uint8_t, NONCE_FIXED_SIZE> fixed,
                                        const std::optional<BaseLanes>& base_lanes, const LaneSteps& steps,
                                        uint64_t n);

// 2^512 / target from the target's leading eight significant bytes; +infinity for the zero target.
double target_difficulty(const Target& target);

// 128 hexadecimal digits, white space around them and any number of leading "0x" allowed.
// Errors: "expected 128 hex digits, got {}" (length in bytes after stripping) or the hexadecimal
// decoder's "Invalid character {} at position {}".
Result<Target> parse_target(std::string_view text);

// Adds one to a 512-bit big-endian number; false only when it wrapped from all 0xFF to zero.
bool increment_512(std::array<uint8_t, 64>& number);

}  // namespace vt
