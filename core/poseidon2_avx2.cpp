// The permutation on four states in the 64-bit lanes of AVX2 registers, one state per lane.
//
// AVX2 multiplies only 32-bit halves and compares only signed words, so a product takes four
// multiplications, and a carry out of an addition is detected on words whose top bit is flipped (a
// signed comparison of flipped words is an unsigned comparison of the words). The external layer runs
// on the 32-bit halves of the words, whose sums of at most 28 terms cannot overflow, and each output
// folds its two halves (and the next round constant) back into one word. Every function here carries
// the target attribute, so the rest of the program keeps the baseline instruction set.

#include <array>
#include <cstdint>

#include "core/goldilocks.hpp"
#include "core/poseidon2_lanes.hpp"
#include "core/poseidon2_split_constants.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VT_HAVE_AVX2_CODE 1
#else
#define VT_HAVE_AVX2_CODE 0
#endif

namespace vt::poseidon2_lanes {

#if VT_HAVE_AVX2_CODE

namespace {

#define VT_AVX2 __attribute__((target("avx2"), always_inline)) inline

using V = __m256i;

constexpr uint64_t kSign = 1ULL << 63;
// The low halves in the flipped form that the fold works on.
constexpr SplitConstants kSplit = split_constants(kSign);

VT_AVX2 V splat(uint64_t x) {
    return _mm256_set1_epi64x(static_cast<long long>(x));
}
VT_AVX2 V sign() {
    return splat(kSign);
}
VT_AVX2 V eps() {
    return splat(GOLDILOCKS_EPS);
}
VT_AVX2 V add(V a, V b) {
    return _mm256_add_epi64(a, b);
}
VT_AVX2 V sub(V a, V b) {
    return _mm256_sub_epi64(a, b);
}
VT_AVX2 V mul32(V a, V b) {
    return _mm256_mul_epu32(a, b);
}
VT_AVX2 V hi32(V a) {
    return _mm256_srli_epi64(a, 32);
}
// All ones where the flipped word a is above the flipped word b.
VT_AVX2 V above(V a, V b) {
    return _mm256_cmpgt_epi64(a, b);
}
// 2^32 - 1 where the mask is all ones (the worth of a carry out of bit 63), else 0.
VT_AVX2 V carry_value(V mask) {
    return _mm256_and_si256(mask, eps());
}

// Joins the halves of a 128-bit product: lo of the flipped form, hi plain. ll, lh, hl, hh are the four
// 32 × 32 partial products; none of the sums below can overflow.
VT_AVX2 void join(V ll, V lh, V hl, V hh, V& lo_flipped, V& hi) {
    const V t = add(hl, hi32(ll));
    const V u = add(lh, _mm256_and_si256(t, eps()));
    hi = add(hh, add(hi32(t), hi32(u)));
    lo_flipped = _mm256_xor_si256(_mm256_blend_epi32(ll, _mm256_slli_epi64(u, 32), 0xAA), sign());
}

// lo + 2^64 hi (lo in the flipped form) reduced to a plain partly reduced word, as gl_reduce128 does.
VT_AVX2 V reduce(V lo_flipped, V hi) {
    V t0 = sub(lo_flipped, hi32(hi));
    t0 = sub(t0, carry_value(above(t0, lo_flipped)));  // a borrow is worth -(2^32 - 1)
    V r = add(t0, mul32(hi, eps()));
    r = add(r, carry_value(above(t0, r)));
    return _mm256_xor_si256(r, sign());
}

// The high half of each word moved to where a 32-bit multiplication reads it (a shuffle, which runs
// beside the shifts).
VT_AVX2 V high_for_mul(V a) {
    return _mm256_shuffle_epi32(a, 0xF5);
}

VT_AVX2 V mul(V a, V b) {
    const V ah = high_for_mul(a), bh = high_for_mul(b);
    V lo, hi;
    join(mul32(a, b), mul32(a, bh), mul32(ah, b), mul32(ah, bh), lo, hi);
    return reduce(lo, hi);
}

VT_AVX2 V square(V a) {
    const V ah = high_for_mul(a);
    const V cross = mul32(a, ah);
    V lo, hi;
    join(mul32(a, a), cross, cross, mul32(ah, ah), lo, hi);
    return reduce(lo, hi);
}

// a + c for a canonical constant c: the sum carries at most once.
VT_AVX2 V add_constant(V a, uint64_t c) {
    const V a_flipped = _mm256_xor_si256(a, sign());
    V r = add(a_flipped, splat(c));
    r = add(r, carry_value(above(a_flipped, r)));
    return _mm256_xor_si256(r, sign());
}

VT_AVX2 V sbox(V x) {
    const V x2 = square(x);
    const V x3 = mul(x, x2);
    const V x4 = square(x2);
    return mul(x4, x3);
}

// M4 by its chain of additions on one block of four half-words.
VT_AVX2 void m4(V* x) {
    const V t01 = add(x[0], x[1]);
    const V t23 = add(x[2], x[3]);
    const V t0123 = add(t01, t23);
    const V t01123 = add(t0123, x[1]);
    const V t01233 = add(t0123, x[3]);
    const V y3 = add(t01233, add(x[0], x[0]));
    const V y1 = add(t01123, add(x[2], x[2]));
    x[0] = add(t01123, t01);
    x[1] = y1;
    x[2] = add(t01233, t23);
    x[3] = y3;
}

VT_AVX2 void layer_halves(V* h) {
    m4(h);
    m4(h + 4);
    m4(h + 8);
    for (int c = 0; c < 4; ++c) {
        const V col = add(add(h[c], h[c + 4]), h[c + 8]);
        h[c] = add(h[c], col);
        h[c + 4] = add(h[c + 4], col);
        h[c + 8] = add(h[c + 8], col);
    }
}

// out = the external layer of x plus the split constants rc, as plain partly reduced words. The low
// halves sum below 2^37 and carry the flipped bit from the constant; the high halves sum below 2^37.
VT_AVX2 void external_layer(const V* x, V* out, const SplitConstant* rc) {
    V lo[POSEIDON2_WIDTH], hi[POSEIDON2_WIDTH];
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) {
        lo[i] = _mm256_and_si256(x[i], eps());
        hi[i] = hi32(x[i]);
    }
    layer_halves(lo);
    layer_halves(hi);
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) {
        const V l = add(lo[j], splat(rc[j].lo));
        const V h = add(hi[j], splat(rc[j].hi));
        // l + 2^32 h = l + 2^32 (h mod 2^32) + 2^64 (h >> 32), and 2^64 is worth 2^32 - 1.
        const V y = add(l, mul32(hi32(h), eps()));
        V r = add(y, _mm256_slli_epi64(h, 32));
        r = add(r, carry_value(above(y, r)));
        out[j] = _mm256_xor_si256(r, sign());
    }
}

// Step by step over the 12 words, so that each step offers 12 independent products.
VT_AVX2 void sbox_all(V* x) {
    V x2[POSEIDON2_WIDTH], x3[POSEIDON2_WIDTH];
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i)
        x2[i] = square(x[i]);
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i)
        x3[i] = mul(x[i], x2[i]);
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i)
        x2[i] = square(x2[i]);
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i)
        x[i] = mul(x2[i], x3[i]);
}

// A sum of words as a flipped low word and the count of carries out of it.
VT_AVX2 void sum_into(V& lo_flipped, V& carries, V w) {
    const V before = lo_flipped;
    lo_flipped = add(lo_flipped, w);
    carries = sub(carries, above(before, lo_flipped));
}

// The 22 partial rounds; the sum of the 12 words joins each diagonal product before its one
// reduction.
VT_AVX2 void partial_rounds(V* s) {
    const uint64_t* rc = POSEIDON2_CONSTANTS.data() + RC_INT_OFFSET;
    const uint64_t* diag = POSEIDON2_CONSTANTS.data() + DIAG_OFFSET;
    V rest_lo = sign(), rest_carries = _mm256_setzero_si256();
    for (int i = 1; i < 12; ++i)
        sum_into(rest_lo, rest_carries, s[i]);
#pragma GCC unroll 1
    for (int r = 0; r < 22; ++r) {
        const V x0 = sbox(add_constant(s[0], rc[r]));
        V sum_lo = rest_lo, sum_hi = rest_carries;
        sum_into(sum_lo, sum_hi, x0);
        s[0] = x0;
        const V sum_plain = _mm256_xor_si256(sum_lo, sign());
        rest_lo = sign();
        rest_carries = _mm256_setzero_si256();
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) {
            const V d = splat(diag[i]), dh = splat(diag[i] >> 32);
            const V x = s[i], xh = high_for_mul(x);
            V lo, hi;
            join(mul32(x, d), mul32(x, dh), mul32(xh, d), mul32(xh, dh), lo, hi);
            // + the sum: below 2^128 because the diagonal entries are canonical.
            const V lo_sum = add(lo, sum_plain);
            hi = sub(add(hi, sum_hi), above(lo, lo_sum));
            s[i] = reduce(lo_sum, hi);
            if (i > 0)
                sum_into(rest_lo, rest_carries, s[i]);
        }
    }
}

}  // namespace

__attribute__((target("avx2"))) void permute_x4_avx2(LaneWords<4>& st) {
    V x[POSEIDON2_WIDTH];
    for (int i = 0; i < 12; ++i)
        x[i] = _mm256_loadu_si256(reinterpret_cast<const V*>(st.w[i].data()));
    external_layer(x, x, kSplit.first.data());
#pragma GCC unroll 1
    for (int r = 0; r < 4; ++r) {
        sbox_all(x);
        external_layer(x, x, kSplit.initial[r].data());
    }
    partial_rounds(x);
    const uint64_t* term = POSEIDON2_CONSTANTS.data() + RC_EXT_TERM_OFFSET;
    for (int i = 0; i < 12; ++i)
        x[i] = add_constant(x[i], term[i]);
#pragma GCC unroll 1
    for (int r = 0; r < 4; ++r) {
        sbox_all(x);
        external_layer(x, x, kSplit.terminal[r].data());
    }
    for (int i = 0; i < 12; ++i)
        _mm256_storeu_si256(reinterpret_cast<V*>(st.w[i].data()), x[i]);
}

#undef VT_AVX2

#else

void permute_x4_avx2(LaneWords<4>& states) {
    permute_x4_scalar(states);
}

#endif

}  // namespace vt::poseidon2_lanes
