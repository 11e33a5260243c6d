#include "core/pow.hpp"

#include <cmath>
#include <limits>

#include "platform/hex.hpp"
#include "platform/text.hpp"

namespace vt {

Poseidon2Midstate preimage_midstate(const Header& header, std::span<const uint8_t, NONCE_HALF> high) {
    std::array<uint8_t, PREIMAGE_PREFIX_SIZE> prefix;
    std::memcpy(prefix.data(), header.data(), HEADER_SIZE);
    std::memcpy(prefix.data() + HEADER_SIZE, high.data(), NONCE_HALF);
    return poseidon2_midstate(prefix);
}

std::optional<Nonce> nonce_from_counter(std::span<const uint8_t, NONCE_HALF> high,
                                        std::span<const uint8_t, NONCE_FIXED_SIZE> fixed,
                                        const std::optional<BaseLanes>& base_lanes, const LaneSteps& steps,
                                        uint64_t n) {
    Nonce out{};
    std::memcpy(out.data(), high.data(), NONCE_HALF);
    if (!base_lanes) {
        std::memcpy(out.data() + NONCE_HALF, fixed.data(), NONCE_FIXED_SIZE);
        for (int i = 0; i < 8; ++i)
            out[NONCE_SIZE - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
        return out;
    }
    const auto index = static_cast<int64_t>(n);
    if (index < 0)
        return std::nullopt;
    for (size_t k = 0; k < NONCE_LANES; ++k) {
        int64_t product = 0;
        int64_t lane = 0;
        if (__builtin_mul_overflow(index, steps[k], &product) ||
            __builtin_add_overflow(product, static_cast<int64_t>((*base_lanes)[k]), &lane))
            return std::nullopt;
        if (lane < 0 || lane > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
            return std::nullopt;
        const auto v = static_cast<uint32_t>(lane);
        uint8_t* p = out.data() + NONCE_HALF + 4 * k;
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
    }
    return out;
}

double target_difficulty(const Target& target) {
    size_t first = 0;
    while (first < TARGET_SIZE && target[first] == 0)
        ++first;
    if (first == TARGET_SIZE)
        return std::numeric_limits<double>::infinity();
    // Horner's rule in double precision, rounding at each step as the reference does.
    double v = target[first];
    for (size_t i = first + 1; i < first + 8; ++i) {
        const double byte = i < TARGET_SIZE ? target[i] : 0.0;
        v = v * 256.0 + byte;
    }
    return std::pow(2.0, static_cast<double>(8 * first + 64)) / v;
}

Result<Target> parse_target(std::string_view text) {
    std::string_view s = trim(text);
    while (s.starts_with("0x"))
        s.remove_prefix(2);
    if (s.size() != 2 * TARGET_SIZE)
        return fail("expected 128 hex digits, got {}", s.size());
    Target out{};
    if (auto r = hex_decode_into(s, out, ""); !r)
        return std::unexpected(std::move(r.error()));
    return out;
}

bool increment_512(std::array<uint8_t, 64>& number) {
    for (size_t i = number.size(); i-- > 0;) {
        if (number[i] != 0xFF) {
            ++number[i];
            return true;
        }
        number[i] = 0;
    }
    return false;
}

}  // namespace vt
