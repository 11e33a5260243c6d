// The permutation on the 64-bit lanes of AVX-512 registers, one state per lane: eight states in ZMM,
// sixteen as two groups of eight, and four in YMM (AVX-512VL).
//
// AVX-512 compares unsigned words into mask registers, so each carry and borrow of the folds is one
// compare and one masked addition or subtraction. A product still takes four 32 x 32 multiplications;
// their sums are joined without any carry test, since none of them can overflow. The external layer
// runs on the 32-bit halves of the words as the AVX2 code does. The same code serves both widths
// through a small table of operations per register type. Every function carries the target attribute,
// so the rest of the program keeps the baseline instruction set.

#include <array>
#include <cstdint>

#include "core/goldilocks.hpp"
#include "core/poseidon2_lanes.hpp"
#include "core/poseidon2_split_constants.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VT_HAVE_AVX512_CODE 1
#else
#define VT_HAVE_AVX512_CODE 0
#endif

namespace vt::poseidon2_lanes {

#if VT_HAVE_AVX512_CODE

#define VT_AVX512_TARGET __attribute__((target("avx512f,avx512dq,avx512vl")))
#define VT_AVX512 VT_AVX512_TARGET __attribute__((always_inline)) inline

namespace {

constexpr SplitConstants kSplit = split_constants(0);

// GCC 12 warns that the unmasked forms of a few intrinsics read an uninitialised value (their undefined
// pass-through operand); the zero-masked form with every lane selected is the same instruction.
// Loads and stores take the unaligned forms, which cost nothing on aligned words, so that no build
// depends on how its compiler aligns the callers' stack frames.
struct Zmm {
    using V = __m512i;
    static constexpr __mmask8 kAll = 0xFF;
    static constexpr size_t lanes = 8;
    VT_AVX512 static V load(const uint64_t* p) { return _mm512_loadu_si512(p); }
    VT_AVX512 static void store(uint64_t* p, V v) { _mm512_storeu_si512(p, v); }
    VT_AVX512 static V splat(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
    VT_AVX512 static V add(V a, V b) { return _mm512_add_epi64(a, b); }
    VT_AVX512 static V sub(V a, V b) { return _mm512_sub_epi64(a, b); }
    VT_AVX512 static V mul32(V a, V b) { return _mm512_maskz_mul_epu32(kAll, a, b); }
    VT_AVX512 static V low32(V a) { return _mm512_and_si512(a, splat(GOLDILOCKS_EPS)); }
    VT_AVX512 static V high32(V a) { return _mm512_maskz_srli_epi64(kAll, a, 32); }
    VT_AVX512 static V shift_up32(V a) { return _mm512_maskz_slli_epi64(kAll, a, 32); }
    // The high half of each word where a 32-bit multiplication reads it; a shuffle runs beside the
    // shifts.
    VT_AVX512 static V high_for_mul(V a) { return _mm512_maskz_shuffle_epi32(0xFFFF, a, _MM_PERM_DDBB); }
    // The low halves of lo under the low halves of hi.
    VT_AVX512 static V pair_low_halves(V lo, V hi) {
        return _mm512_mask_shuffle_epi32(lo, 0xAAAA, hi, _MM_PERM_CCAA);
    }
    VT_AVX512 static __mmask8 below(V a, V b) { return _mm512_cmplt_epu64_mask(a, b); }
    VT_AVX512 static V add_where(V a, __mmask8 m, V b) { return _mm512_mask_add_epi64(a, m, a, b); }
    VT_AVX512 static V sub_where(V a, __mmask8 m, V b) { return _mm512_mask_sub_epi64(a, m, a, b); }
};

struct Ymm {
    using V = __m256i;
    static constexpr size_t lanes = 4;
    VT_AVX512 static V load(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    VT_AVX512 static void store(uint64_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
    VT_AVX512 static V splat(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
    VT_AVX512 static V add(V a, V b) { return _mm256_add_epi64(a, b); }
    VT_AVX512 static V sub(V a, V b) { return _mm256_sub_epi64(a, b); }
    VT_AVX512 static V mul32(V a, V b) { return _mm256_mul_epu32(a, b); }
    VT_AVX512 static V low32(V a) { return _mm256_and_si256(a, splat(GOLDILOCKS_EPS)); }
    VT_AVX512 static V high32(V a) { return _mm256_srli_epi64(a, 32); }
    VT_AVX512 static V shift_up32(V a) { return _mm256_slli_epi64(a, 32); }
    VT_AVX512 static V high_for_mul(V a) { return _mm256_shuffle_epi32(a, 0xF5); }
    VT_AVX512 static V pair_low_halves(V lo, V hi) {
        return _mm256_mask_shuffle_epi32(lo, 0xAA, hi, _MM_PERM_CCAA);
    }
    VT_AVX512 static __mmask8 below(V a, V b) { return _mm256_cmplt_epu64_mask(a, b); }
    VT_AVX512 static V add_where(V a, __mmask8 m, V b) { return _mm256_mask_add_epi64(a, m, a, b); }
    VT_AVX512 static V sub_where(V a, __mmask8 m, V b) { return _mm256_mask_sub_epi64(a, m, a, b); }
};

// The permutation on G groups of registers R, each group one register per state element.
template <class R, int G>
struct Lanes {
    using V = typename R::V;
    using State = V[POSEIDON2_WIDTH];

    VT_AVX512 static V eps() { return R::splat(GOLDILOCKS_EPS); }

    // The 128-bit product lo + 2^64 hi from its four 32 x 32 parts. hl + (ll >> 32) and lh + the low
    // half of that stay below 2^64, so no sum needs a carry.
    VT_AVX512 static void join(V ll, V lh, V hl, V hh, V& lo, V& hi) {
        const V t = R::add(hl, R::high32(ll));
        const V u = R::add(lh, R::low32(t));
        hi = R::add(hh, R::add(R::high32(t), R::high32(u)));
        lo = R::pair_low_halves(ll, u);
    }

    // lo + 2^64 hi to a partly reduced word as gl_reduce128 does: lo - hh + hl (2^32 - 1), where a
    // borrow is worth -(2^32 - 1) and a carry 2^32 - 1, and neither can repeat.
    VT_AVX512 static V reduce(V lo, V hi) {
        const V hh = R::high32(hi);
        const V t0 = R::sub_where(R::sub(lo, hh), R::below(lo, hh), eps());
        const V t1 = R::mul32(hi, eps());
        const V r = R::add(t0, t1);
        return R::add_where(r, R::below(r, t1), eps());
    }

    VT_AVX512 static V mul(V a, V b) {
        const V ah = R::high_for_mul(a), bh = R::high_for_mul(b);
        V lo, hi;
        join(R::mul32(a, b), R::mul32(a, bh), R::mul32(ah, b), R::mul32(ah, bh), lo, hi);
        return reduce(lo, hi);
    }

    VT_AVX512 static V square(V a) {
        const V ah = R::high_for_mul(a);
        const V cross = R::mul32(a, ah);
        V lo, hi;
        join(R::mul32(a, a), cross, cross, R::mul32(ah, ah), lo, hi);
        return reduce(lo, hi);
    }

    // a + c for a canonical constant c: the sum carries at most once, and the fold cannot carry.
    VT_AVX512 static V add_constant(V a, uint64_t c) {
        const V k = R::splat(c);
        const V r = R::add(a, k);
        return R::add_where(r, R::below(r, k), eps());
    }

    VT_AVX512 static V sbox(V x) {
        const V x2 = square(x);
        const V x3 = mul(x, x2);
        const V x4 = square(x2);
        return mul(x4, x3);
    }

    // Step by step over the 12 words, so that each step offers 12 independent products.
    VT_AVX512 static void sbox_all(V* x) {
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

    // M4 by its chain of additions on one block of four half-words.
    VT_AVX512 static void m4(V* x) {
        const V t01 = R::add(x[0], x[1]);
        const V t23 = R::add(x[2], x[3]);
        const V t0123 = R::add(t01, t23);
        const V t01123 = R::add(t0123, x[1]);
        const V t01233 = R::add(t0123, x[3]);
        const V y3 = R::add(t01233, R::add(x[0], x[0]));
        const V y1 = R::add(t01123, R::add(x[2], x[2]));
        x[0] = R::add(t01123, t01);
        x[1] = y1;
        x[2] = R::add(t01233, t23);
        x[3] = y3;
    }

    VT_AVX512 static void layer_halves(V* h) {
        m4(h);
        m4(h + 4);
        m4(h + 8);
        for (int c = 0; c < 4; ++c) {
            const V col = R::add(R::add(h[c], h[c + 4]), h[c + 8]);
            h[c] = R::add(h[c], col);
            h[c + 4] = R::add(h[c + 4], col);
            h[c + 8] = R::add(h[c + 8], col);
        }
    }

    // x = the external layer of x plus the split constants rc, as partly reduced words. Each half's
    // sum stays below 2^37 with its constant half.
    VT_AVX512 static void external_layer(V* x, const SplitConstant* rc) {
        V lo[POSEIDON2_WIDTH], hi[POSEIDON2_WIDTH];
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) {
            lo[i] = R::low32(x[i]);
            hi[i] = R::high32(x[i]);
        }
        layer_halves(lo);
        layer_halves(hi);
#pragma GCC unroll 12
        for (int j = 0; j < 12; ++j) {
            const V l = R::add(lo[j], R::splat(rc[j].lo));
            const V h = R::add(hi[j], R::splat(rc[j].hi));
            // l + 2^32 h = l + 2^32 (h mod 2^32) + 2^64 (h >> 32), and 2^64 is worth 2^32 - 1; y stays
            // below 2^38, so the one fold cannot carry again.
            const V y = R::add(l, R::mul32(R::high32(h), eps()));
            const V r = R::add(y, R::shift_up32(h));
            x[j] = R::add_where(r, R::below(r, y), eps());
        }
    }

    // A sum of words as its low word and the count of carries out of it.
    VT_AVX512 static void sum_into(V& lo, V& carries, V w) {
        lo = R::add(lo, w);
        carries = R::add_where(carries, R::below(lo, w), R::splat(1));
    }

    // The 22 partial rounds. The sum of the 12 words stays lo + 2^64 carries and joins each diagonal
    // product before its one reduction; with canonical diagonal entries that 128-bit sum cannot
    // overflow. Element 0 is a chain of dependent products through all rounds, which the other
    // groups' chains fill in.
    VT_AVX512 static void partial_rounds(State* s) {
        const uint64_t* rc = POSEIDON2_CONSTANTS.data() + RC_INT_OFFSET;
        const uint64_t* diag = POSEIDON2_CONSTANTS.data() + DIAG_OFFSET;
        V rest_lo[G], rest_carries[G];
        for (int g = 0; g < G; ++g) {
            rest_lo[g] = s[g][1];
            rest_carries[g] = R::splat(0);
            for (int i = 2; i < 12; ++i)
                sum_into(rest_lo[g], rest_carries[g], s[g][i]);
        }
#pragma GCC unroll 1
        for (int r = 0; r < 22; ++r) {
            V sum_lo[G], sum_hi[G];
            for (int g = 0; g < G; ++g) {
                const V x0 = sbox(add_constant(s[g][0], rc[r]));
                sum_lo[g] = rest_lo[g];
                sum_hi[g] = rest_carries[g];
                sum_into(sum_lo[g], sum_hi[g], x0);
                s[g][0] = x0;
                rest_carries[g] = R::splat(0);
            }
#pragma GCC unroll 12
            for (int i = 0; i < 12; ++i) {
                const V d = R::splat(diag[i]), dh = R::splat(diag[i] >> 32);
                for (int g = 0; g < G; ++g) {
                    const V x = s[g][i], xh = R::high_for_mul(x);
                    V lo, hi;
                    join(R::mul32(x, d), R::mul32(x, dh), R::mul32(xh, d), R::mul32(xh, dh), lo, hi);
                    const V lo_sum = R::add(lo, sum_lo[g]);
                    hi = R::add_where(R::add(hi, sum_hi[g]), R::below(lo_sum, lo), R::splat(1));
                    s[g][i] = reduce(lo_sum, hi);
                    if (i == 1)
                        rest_lo[g] = s[g][1];
                    else if (i > 1)
                        sum_into(rest_lo[g], rest_carries[g], s[g][i]);
                }
            }
        }
    }

    template <size_t L>
    VT_AVX512 static void permute(LaneWords<L>& st) {
        static_assert(L == G * R::lanes);
        State x[G];
        for (int g = 0; g < G; ++g)
            for (int i = 0; i < 12; ++i)
                x[g][i] = R::load(st.w[i].data() + g * R::lanes);
        for (int g = 0; g < G; ++g)
            external_layer(x[g], kSplit.first.data());
#pragma GCC unroll 1
        for (int r = 0; r < 4; ++r)
            for (int g = 0; g < G; ++g) {
                sbox_all(x[g]);
                external_layer(x[g], kSplit.initial[r].data());
            }
        partial_rounds(x);
        const uint64_t* term = POSEIDON2_CONSTANTS.data() + RC_EXT_TERM_OFFSET;
        for (int g = 0; g < G; ++g)
            for (int i = 0; i < 12; ++i)
                x[g][i] = add_constant(x[g][i], term[i]);
#pragma GCC unroll 1
        for (int r = 0; r < 4; ++r)
            for (int g = 0; g < G; ++g) {
                sbox_all(x[g]);
                external_layer(x[g], kSplit.terminal[r].data());
            }
        for (int g = 0; g < G; ++g)
            for (int i = 0; i < 12; ++i)
                R::store(st.w[i].data() + g * R::lanes, x[g][i]);
    }
};

}  // namespace

VT_AVX512_TARGET void permute_x4_avx512(LaneWords<4>& states) {
    Lanes<Ymm, 1>::permute(states);
}

VT_AVX512_TARGET void permute_x8_avx512(LaneWords<8>& states) {
    Lanes<Zmm, 1>::permute(states);
}

VT_AVX512_TARGET void permute_x16_avx512(LaneWords<16>& states) {
    Lanes<Zmm, 2>::permute(states);
}

VT_AVX512_TARGET void products_x8_avx512(const uint64_t* a, const uint64_t* b, uint64_t* product,
                                         uint64_t* square) {
    using L = Lanes<Zmm, 1>;
    const Zmm::V x = _mm512_loadu_si512(a), y = _mm512_loadu_si512(b);
    _mm512_storeu_si512(product, L::mul(x, y));
    _mm512_storeu_si512(square, L::square(x));
}

VT_AVX512_TARGET void external_layer_x8_avx512(LaneWords<8>& states) {
    constexpr SplitRow kZero{};
    Zmm::V x[POSEIDON2_WIDTH];
    for (int i = 0; i < 12; ++i)
        x[i] = Zmm::load(states.w[i].data());
    Lanes<Zmm, 1>::external_layer(x, kZero.data());
    for (int i = 0; i < 12; ++i)
        Zmm::store(states.w[i].data(), x[i]);
}

#undef VT_AVX512
#undef VT_AVX512_TARGET

#else

// Never chosen without the code; the scalar words all the same, lane by lane.
namespace {
template <size_t L>
void each_lane(LaneWords<L>& st) {
    for (size_t lane = 0; lane < L; ++lane) {
        Poseidon2State s = st.lane(lane);
        poseidon2_permute(s);
        st.set_lane(lane, s);
    }
}
}  // namespace

void permute_x4_avx512(LaneWords<4>& states) {
    each_lane(states);
}
void permute_x8_avx512(LaneWords<8>& states) {
    each_lane(states);
}
void permute_x16_avx512(LaneWords<16>& states) {
    each_lane(states);
}

void products_x8_avx512(const uint64_t* a, const uint64_t* b, uint64_t* product, uint64_t* square) {
    for (int i = 0; i < 8; ++i) {
        product[i] = gl_mul(a[i], b[i]);
        square[i] = gl_mul(a[i], a[i]);
    }
}

void external_layer_x8_avx512(LaneWords<8>& states) {
    for (size_t lane = 0; lane < 8; ++lane) {
        Poseidon2State s = states.lane(lane);
        external_linear_layer(s);
        states.set_lane(lane, s);
    }
}

#endif

}  // namespace vt::poseidon2_lanes
