#include "core/poseidon2.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/goldilocks.hpp"
#include "core/poseidon2_lanes.hpp"

namespace vt {
namespace {

// M4 = rows (2,3,1,1), (1,2,3,1), (1,1,2,3), (3,1,1,2) by its chain of additions, generic over the word
// type and the addition so that the portable lazy and the fully reduced layers share one chain.
template <typename W, typename Add>
VT_GL_INLINE void m4(W& x0, W& x1, W& x2, W& x3, Add add) {
    const W t01 = add(x0, x1);
    const W t23 = add(x2, x3);
    const W t0123 = add(t01, t23);
    const W t01123 = add(t0123, x1);
    const W t01233 = add(t0123, x3);
    const W y3 = add(t01233, add(x0, x0));
    const W y1 = add(t01123, add(x2, x2));
    const W y0 = add(t01123, t01);
    const W y2 = add(t01233, t23);
    x0 = y0;
    x1 = y1;
    x2 = y2;
    x3 = y3;
}

// A sum of a few dozen partly reduced words: the low word and the number of carries out of it.
struct Wide {
    uint64_t lo;
    uint64_t hi;
};

VT_GL_INLINE Wide wide_add(Wide a, Wide b) {
#if VT_GL_X86_ASM
    // GCC would rebuild each carry with setb and movzbl.
    __asm__("addq %[bl], %[al]\n\tadcq %[bh], %[ah]"
            : [al] "+r"(a.lo), [ah] "+r"(a.hi)
            : [bl] "rme"(b.lo), [bh] "rme"(b.hi)
            : "cc");
    return a;
#else
    Wide r;
    const uint64_t c = __builtin_add_overflow(a.lo, b.lo, &r.lo);
    r.hi = a.hi + b.hi + c;
    return r;
#endif
}

VT_GL_INLINE uint64_t fold(Wide w) {
    return gl_reduce_small(w.lo, w.hi);
}

// The external layer left unfolded: element j is y[j] + col[j % 4] (the M4 output of its block plus
// its column sum), at most 28 input words, and is folded where a word is next needed, together with
// the next round constant.
struct LayerSums {
    Wide y[POSEIDON2_WIDTH];
    Wide col[4];
};

VT_GL_INLINE uint64_t layer_word(const LayerSums& l, int j) {
    return fold(wide_add(l.y[j], l.col[j & 3]));
}

VT_GL_INLINE uint64_t layer_word(const LayerSums& l, int j, uint64_t rc) {
    return fold(wide_add(wide_add(l.y[j], l.col[j & 3]), Wide{rc, 0}));
}

#if VT_GL_X86_ASM
// clang-format off
// One M4 block of words, the chain above with each sum kept as a (lo, hi) register pair; a doubling is
// lea and the bit that leaves it. XO is the byte offset of the block in the input, YO in the output.
#define VT_M4_BLOCK(XO, YO)                                                    \
    "movq " #XO "+0(%[x]), %[l1]\n\t"                                          \
    "xorl %k[h1], %k[h1]\n\t"                                                  \
    "addq " #XO "+8(%[x]), %[l1]\n\t"                                          \
    "adcq $0, %[h1]\n\t"                            /* t01 */                  \
    "movq " #XO "+16(%[x]), %[l2]\n\t"                                         \
    "xorl %k[h2], %k[h2]\n\t"                                                  \
    "addq " #XO "+24(%[x]), %[l2]\n\t"                                         \
    "adcq $0, %[h2]\n\t"                            /* t23 */                  \
    "movq %[l1], %[l3]\n\t"                                                    \
    "movq %[h1], %[h3]\n\t"                                                    \
    "addq %[l2], %[l3]\n\t"                                                    \
    "adcq %[h2], %[h3]\n\t"                         /* t0123 */                \
    "movq %[l3], %[l4]\n\t"                                                    \
    "movq %[h3], %[h4]\n\t"                                                    \
    "addq " #XO "+8(%[x]), %[l4]\n\t"                                          \
    "adcq $0, %[h4]\n\t"                            /* t01123 */               \
    "addq " #XO "+24(%[x]), %[l3]\n\t"                                         \
    "adcq $0, %[h3]\n\t"                            /* t01233 */               \
    "addq %[l4], %[l1]\n\t"                                                    \
    "adcq %[h4], %[h1]\n\t"                         /* y0 = t01123 + t01 */    \
    "movq %[l1], " #YO "+0(%[o])\n\t"                                          \
    "movq %[h1], " #YO "+8(%[o])\n\t"                                          \
    "addq %[l3], %[l2]\n\t"                                                    \
    "adcq %[h3], %[h2]\n\t"                         /* y2 = t01233 + t23 */    \
    "movq %[l2], " #YO "+32(%[o])\n\t"                                         \
    "movq %[h2], " #YO "+40(%[o])\n\t"                                         \
    "movq " #XO "+0(%[x]), %[h1]\n\t"                                          \
    "leaq (%[h1],%[h1]), %[l1]\n\t"                                            \
    "shrq $63, %[h1]\n\t"                           /* 2 x0 */                 \
    "addq %[l1], %[l3]\n\t"                                                    \
    "adcq %[h1], %[h3]\n\t"                         /* y3 = t01233 + 2 x0 */   \
    "movq %[l3], " #YO "+48(%[o])\n\t"                                         \
    "movq %[h3], " #YO "+56(%[o])\n\t"                                         \
    "movq " #XO "+16(%[x]), %[h1]\n\t"                                         \
    "leaq (%[h1],%[h1]), %[l1]\n\t"                                            \
    "shrq $63, %[h1]\n\t"                           /* 2 x2 */                 \
    "addq %[l1], %[l4]\n\t"                                                    \
    "adcq %[h1], %[h4]\n\t"                         /* y1 = t01123 + 2 x2 */   \
    "movq %[l4], " #YO "+16(%[o])\n\t"                                         \
    "movq %[h4], " #YO "+24(%[o])\n\t"

// Column sum c (YO = 16 c): the three y of that column, stored after the 12 y (from byte 192).
#define VT_COLUMN(YO)                                                          \
    "movq " #YO "+0(%[o]), %[l1]\n\t"                                          \
    "movq " #YO "+8(%[o]), %[h1]\n\t"                                          \
    "addq " #YO "+64(%[o]), %[l1]\n\t"                                         \
    "adcq " #YO "+72(%[o]), %[h1]\n\t"                                         \
    "addq " #YO "+128(%[o]), %[l1]\n\t"                                        \
    "adcq " #YO "+136(%[o]), %[h1]\n\t"                                        \
    "movq %[l1], " #YO "+192(%[o])\n\t"                                        \
    "movq %[h1], " #YO "+200(%[o])\n\t"
// clang-format on

// Written out by hand because GCC, given the whole wide state at once, spends about twice as many
// instructions on moves and spills as on the additions themselves.
VT_GL_INLINE void external_layer_sums(const uint64_t* x, LayerSums& out) {
    static_assert(sizeof(Wide) == 16 && offsetof(LayerSums, col) == 192);
    uint64_t l1, h1, l2, h2, l3, h3, l4, h4;
    __asm__(VT_M4_BLOCK(0, 0) VT_M4_BLOCK(32, 64) VT_M4_BLOCK(64, 128) VT_COLUMN(0) VT_COLUMN(16)
                VT_COLUMN(32) VT_COLUMN(48)
            : "=m"(out), [l1] "=&r"(l1), [h1] "=&r"(h1), [l2] "=&r"(l2), [h2] "=&r"(h2), [l3] "=&r"(l3),
              [h3] "=&r"(h3), [l4] "=&r"(l4), [h4] "=&r"(h4)
            : [x] "r"(x), [o] "r"(&out), "m"(*reinterpret_cast<const uint64_t(*)[POSEIDON2_WIDTH]>(x))
            : "cc");
}
#undef VT_M4_BLOCK
#undef VT_COLUMN
#else
VT_GL_INLINE void external_layer_sums(const uint64_t* x, LayerSums& out) {
    for (int i = 0; i < 12; ++i)
        out.y[i] = Wide{x[i], 0};
    for (int b = 0; b < 12; b += 4)
        m4(out.y[b], out.y[b + 1], out.y[b + 2], out.y[b + 3], wide_add);
    for (int c = 0; c < 4; ++c)
        out.col[c] = wide_add(wide_add(out.y[c], out.y[c + 4]), out.y[c + 8]);
}
#endif

VT_GL_INLINE void linear_lazy(uint64_t* s) {
    LayerSums l;
    external_layer_sums(s, l);
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i)
        s[i] = layer_word(l, i);
}

// The S-boxes of N states step by step, so that the core sees 12 N independent products at each step.
template <int N>
VT_GL_INLINE void sbox_all(uint64_t (*x)[POSEIDON2_WIDTH]) {
    uint64_t x2[N][POSEIDON2_WIDTH], x3[N][POSEIDON2_WIDTH];
    for (int n = 0; n < N; ++n)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            x2[n][i] = gl_mul(x[n][i], x[n][i]);
    for (int n = 0; n < N; ++n)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            x3[n][i] = gl_mul(x[n][i], x2[n][i]);
    for (int n = 0; n < N; ++n)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            x2[n][i] = gl_mul(x2[n][i], x2[n][i]);
    for (int n = 0; n < N; ++n)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            x[n][i] = gl_mul(x2[n][i], x3[n][i]);
}

// A full round that takes its input from the previous layer's sums: the round constant joins them, so
// one fold serves both.
template <int N>
VT_GL_INLINE void full_round_sums(LayerSums* l, const uint64_t* rc) {
    uint64_t x[N][POSEIDON2_WIDTH];
    for (int n = 0; n < N; ++n)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            x[n][i] = layer_word(l[n], i, rc[i]);
    sbox_all<N>(x);
    for (int n = 0; n < N; ++n)
        external_layer_sums(x[n], l[n]);
}

template <int N, typename State>
VT_GL_INLINE void full_round_words(const State* s, LayerSums* l, const uint64_t* rc) {
    uint64_t x[N][POSEIDON2_WIDTH];
    for (int n = 0; n < N; ++n)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            x[n][i] = gl_add(s[n][i], rc[i]);
    sbox_all<N>(x);
    for (int n = 0; n < N; ++n)
        external_layer_sums(x[n], l[n]);
}

// The 22 partial rounds on a local copy of the states. The sum of the 12 words enters every product as
// lo + 2^64 carries: with canonical diagonal entries the 128-bit sum cannot overflow, so the sum itself
// is never folded. Elements 1 to 11 are summed as their products come out, which leaves only element 0
// to add once its S-box is done. Element 0 is a chain of dependent products through all rounds, which the
// other states' chains fill in.
template <int N, typename State>
VT_GL_INLINE void partial_rounds(const State* state, const uint64_t* rc, const uint64_t* diag) {
    uint64_t s[N][POSEIDON2_WIDTH];
    uint64_t rest[N];
    uint64_t rest_carries[N];
    for (int n = 0; n < N; ++n) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            s[n][i] = state[n][i];
        rest[n] = s[n][1];
        rest_carries[n] = 0;
#pragma GCC unroll 10
        for (int i = 2; i < 12; ++i)
            rest_carries[n] += __builtin_add_overflow(rest[n], s[n][i], &rest[n]);
    }
#pragma GCC unroll 1
    for (int r = 0; r < 22; ++r) {
        Wide sum[N];
        for (int n = 0; n < N; ++n) {
            const uint64_t x0 = gl_sbox(gl_add(s[n][0], rc[r]));
            sum[n] = wide_add(Wide{rest[n], rest_carries[n]}, Wide{x0, 0});
            s[n][0] = gl_mul_add(diag[0], x0, sum[n].lo, sum[n].hi);
        }
        for (int n = 0; n < N; ++n) {
            s[n][1] = gl_mul_add(diag[1], s[n][1], sum[n].lo, sum[n].hi);
            Wide next{s[n][1], 0};
#pragma GCC unroll 10
            for (int i = 2; i < 12; ++i) {
                s[n][i] = gl_mul_add(diag[i], s[n][i], sum[n].lo, sum[n].hi);
                next = wide_add(next, Wide{s[n][i], 0});
            }
            rest[n] = next.lo;
            rest_carries[n] = next.hi;
        }
    }
    for (int n = 0; n < N; ++n)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            state[n][i] = s[n][i];
}

// One lane of four element-major states, indexed like the words of a state of its own, so that the lanes
// are permuted where they lie rather than through a transposed copy. The lane is an int so that no store
// of a word can alias it.
struct LaneColumn {
    std::array<uint64_t, 4>* rows;
    int lane;
    uint64_t& operator[](int i) const { return rows[i][lane]; }
};

// Rounds stay loops: unrolled, one permutation would be far larger than the instruction cache, while
// each round body alone already offers the core plenty of independent work. The states stay as layer
// sums through each group of full rounds and as words through the partial rounds. A State is a pointer
// to a state's words or a LaneColumn.
template <int N, typename State>
__attribute__((noinline)) void permute_impl(const State* s, const uint64_t* t) {
    LayerSums l[N];
    for (int n = 0; n < N; ++n) {
        if constexpr (std::is_pointer_v<State>) {
            external_layer_sums(s[n], l[n]);
        } else {
            uint64_t x[POSEIDON2_WIDTH];
            for (int i = 0; i < 12; ++i)
                x[i] = s[n][i];
            external_layer_sums(x, l[n]);
        }
    }
#pragma GCC unroll 1
    for (int r = 0; r < 4; ++r)
        full_round_sums<N>(l, t + RC_EXT_INIT_OFFSET + 12 * r);
    for (int n = 0; n < N; ++n)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            s[n][i] = layer_word(l[n], i);
    partial_rounds<N>(s, t + RC_INT_OFFSET, t + DIAG_OFFSET);
    full_round_words<N>(s, l, t + RC_EXT_TERM_OFFSET);
#pragma GCC unroll 1
    for (int r = 1; r < 4; ++r)
        full_round_sums<N>(l, t + RC_EXT_TERM_OFFSET + 12 * r);
    for (int n = 0; n < N; ++n)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i)
            s[n][i] = layer_word(l[n], i);
}

VT_GL_INLINE void permute_one(uint64_t* s, const uint64_t* t) {
    uint64_t* const states[1] = {s};
    permute_impl<1>(states, t);
}

VT_GL_INLINE void absorb_impl(Poseidon2Sponge& sp) {
#pragma GCC unroll 8
    for (size_t k = 0; k < POSEIDON2_RATE; ++k)
        sp.state[k] = gl_add(sp.state[k], sp.rate[k]);
    permute_one(sp.state.data(), sp.constants->data());
    sp.rate.fill(0);
    sp.buffered = 0;
}

VT_GL_INLINE uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

VT_GL_INLINE void store_le64(uint8_t* p, uint64_t v) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Zeroes memory in a way the optimiser must keep: the barrier claims the bytes are read afterwards.
void secure_wipe(void* p, size_t n) {
    std::memset(p, 0, n);
#if defined(__GNUC__)
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        v[i] = 0;
#endif
}

}  // namespace

void poseidon2_permute(Poseidon2State& state, const Poseidon2Table& constants) {
    permute_one(state.data(), constants.data());
}

void sponge_absorb(Poseidon2Sponge& sponge) {
    absorb_impl(sponge);
}

void full_round(Poseidon2State& state, std::span<const uint64_t, POSEIDON2_WIDTH> round_constants) {
    LayerSums l;
    uint64_t* const s[1] = {state.data()};
    full_round_words<1>(s, &l, round_constants.data());
    for (size_t i = 0; i < POSEIDON2_WIDTH; ++i)
        state[i] = layer_word(l, static_cast<int>(i));
}

void external_linear_layer(Poseidon2State& state) {
    linear_lazy(state.data());
}

void midstate_external_layer(Poseidon2State& state) {
    uint64_t y[POSEIDON2_WIDTH];
    for (size_t i = 0; i < POSEIDON2_WIDTH; ++i)
        y[i] = gl_canonical(state[i]);
    const auto add = [](uint64_t a, uint64_t b) { return gl_add_canonical(a, b); };
#pragma GCC unroll 3
    for (size_t b = 0; b < POSEIDON2_WIDTH; b += 4)
        m4(y[b], y[b + 1], y[b + 2], y[b + 3], add);
    uint64_t col[4];
#pragma GCC unroll 4
    for (size_t c = 0; c < 4; ++c)
        col[c] = add(add(y[c], y[c + 4]), y[c + 8]);
#pragma GCC unroll 12
    for (size_t j = 0; j < POSEIDON2_WIDTH; ++j)
        y[j] = add(y[j], col[j & 3]);
    for (size_t i = 0; i < POSEIDON2_WIDTH; ++i)
        state[i] = y[i];
}

namespace {

void load_block(uint64_t* rate, const uint8_t* in) {
#pragma GCC unroll 8
    for (size_t k = 0; k < POSEIDON2_RATE; ++k)
        rate[k] = load_le32(in + 4 * k);
}

void squeeze_half(const uint64_t* state, uint8_t* out) {
    for (size_t i = 0; i < 4; ++i)
        store_le64(out + 8 * i, gl_canonical(state[i]));
}

// Absorbs `blocks` whole blocks of `in`, then the padding block, squeezes, and wipes the sponge.
// Padding of a whole number of 4-byte chunks: the marker byte alone makes the element 1, followed by a
// second 1 and zeros.
Digest finish_hash(Poseidon2Sponge& sp, const uint8_t* in, size_t blocks) {
    for (size_t block = 0; block < blocks; ++block) {
        load_block(sp.rate.data(), in + 4 * POSEIDON2_RATE * block);
        sp.buffered = POSEIDON2_RATE;
        absorb_impl(sp);
    }
    sp.rate[0] = 1;
    sp.rate[1] = 1;
    sp.buffered = 2;
    absorb_impl(sp);

    Digest out;
    squeeze_half(sp.state.data(), out.data());
    permute_one(sp.state.data(), sp.constants->data());
    squeeze_half(sp.state.data(), out.data() + 32);

    secure_wipe(sp.state.data(), sizeof sp.state);
    secure_wipe(sp.rate.data(), sizeof sp.rate);
    return out;
}

}  // namespace

Digest poseidon2_hash_96(std::span<const uint8_t, PREIMAGE_SIZE> preimage) {
    Poseidon2Sponge sp;
    return finish_hash(sp, preimage.data(), PREIMAGE_SIZE / (4 * POSEIDON2_RATE));
}

Poseidon2Midstate::~Poseidon2Midstate() {
    secure_wipe(state.data(), sizeof state);
}

Poseidon2Midstate poseidon2_midstate(std::span<const uint8_t, PREIMAGE_PREFIX_SIZE> prefix) {
    Poseidon2Sponge sp;
    for (size_t block = 0; block < PREIMAGE_PREFIX_SIZE / (4 * POSEIDON2_RATE); ++block) {
        load_block(sp.rate.data(), prefix.data() + 4 * POSEIDON2_RATE * block);
        sp.buffered = POSEIDON2_RATE;
        absorb_impl(sp);
    }
    Poseidon2Midstate m;
    m.state = sp.state;
    secure_wipe(sp.state.data(), sizeof sp.state);
    secure_wipe(sp.rate.data(), sizeof sp.rate);
    return m;
}

Digest poseidon2_hash_tail(const Poseidon2Midstate& midstate,
                           std::span<const uint8_t, PREIMAGE_TAIL_SIZE> tail) {
    Poseidon2Sponge sp;
    sp.state = midstate.state;
    return finish_hash(sp, tail.data(), PREIMAGE_TAIL_SIZE / (4 * POSEIDON2_RATE));
}

namespace poseidon2_lanes {

void permute_x4_scalar(LaneWords<4>& st) {
    const uint64_t* t = POSEIDON2_CONSTANTS.data();
    const LaneColumn all[4] = {{st.w.data(), 0}, {st.w.data(), 1}, {st.w.data(), 2}, {st.w.data(), 3}};
    permute_impl<4>(all, t);
}

namespace {

// The lanes absorb their own bytes straight from the caller's buffers: no rate buffer is kept.
template <size_t L>
void absorb_lanes(Permute<L> permute, LaneWords<L>& st, const std::array<const uint8_t*, L>& in) {
#pragma GCC unroll 8
    for (size_t k = 0; k < POSEIDON2_RATE; ++k)
        for (size_t lane = 0; lane < L; ++lane)
            st.w[k][lane] = gl_add(st.w[k][lane], load_le32(in[lane] + 4 * k));
    permute(st);
}

template <size_t L>
void squeeze_lanes(const LaneWords<L>& st, const std::array<Digest*, L>& out, size_t offset) {
    for (size_t lane = 0; lane < L; ++lane)
        for (size_t i = 0; i < 4; ++i)
            store_le64(out[lane]->data() + offset + 8 * i, gl_canonical(st.w[i][lane]));
}

template <size_t L>
void finish_lanes(Permute<L> permute, LaneWords<L>& st, std::array<const uint8_t*, L> in, size_t blocks,
                  const std::array<Digest*, L>& out) {
    for (size_t block = 0; block < blocks; ++block) {
        absorb_lanes(permute, st, in);
        for (const uint8_t*& p : in)
            p += 4 * POSEIDON2_RATE;
    }
    for (size_t lane = 0; lane < L; ++lane) {
        st.w[0][lane] = gl_add(st.w[0][lane], 1);
        st.w[1][lane] = gl_add(st.w[1][lane], 1);
    }
    permute(st);
    squeeze_lanes(st, out, 0);
    permute(st);
    squeeze_lanes(st, out, 32);
    secure_wipe(&st, sizeof st);
}

}  // namespace

template <size_t L>
void hash_96_lanes(Permute<L> permute, const std::array<const PreimageBytes*, L>& in,
                   const std::array<Digest*, L>& out) {
    LaneWords<L> st{};
    std::array<const uint8_t*, L> bytes;
    for (size_t lane = 0; lane < L; ++lane)
        bytes[lane] = in[lane]->data();
    finish_lanes(permute, st, bytes, PREIMAGE_SIZE / (4 * POSEIDON2_RATE), out);
}

template <size_t L>
void hash_tail_lanes(Permute<L> permute, const Poseidon2Midstate& midstate,
                     const std::array<const PreimageTail*, L>& in, const std::array<Digest*, L>& out) {
    LaneWords<L> st;
    for (size_t i = 0; i < POSEIDON2_WIDTH; ++i)
        st.w[i].fill(midstate.state[i]);
    std::array<const uint8_t*, L> bytes;
    for (size_t lane = 0; lane < L; ++lane)
        bytes[lane] = in[lane]->data();
    finish_lanes(permute, st, bytes, PREIMAGE_TAIL_SIZE / (4 * POSEIDON2_RATE), out);
}

#define VT_LANES_INSTANCES(L)                                                              \
    template void hash_96_lanes<L>(Permute<L>, const std::array<const PreimageBytes*, L>&, \
                                   const std::array<Digest*, L>&);                         \
    template void hash_tail_lanes<L>(Permute<L>, const Poseidon2Midstate&,                 \
                                     const std::array<const PreimageTail*, L>&,            \
                                     const std::array<Digest*, L>&);
VT_LANES_INSTANCES(4)
VT_LANES_INSTANCES(8)
VT_LANES_INSTANCES(16)
#undef VT_LANES_INSTANCES

}  // namespace poseidon2_lanes

namespace {

using poseidon2_lanes::LanePath;

// How many lanes the next group of `left` inputs takes: 0 for the single hash. A group may run with
// lanes repeated, as long as it costs less than the smaller groups and single hashes that would
// otherwise cover those inputs.
size_t group_lanes(const LanePath& path, size_t left) {
    if (path.x16 && left >= 11)
        return 16;
    if (path.x8 && left >= 5)
        return 8;
    return left >= 3 ? 4 : 0;
}

[[noreturn]] void batch_size_mismatch(size_t inputs, size_t digests) {
    std::fprintf(stderr, "poseidon2 batch: %zu inputs but %zu digests\n", inputs, digests);
    std::abort();
}

// One group of L lanes from `first` on; lanes past the inputs repeat the last one, and their digests
// are written twice, the same both times. `lanes` hashes a group given its permutation and its
// arrays of input and output pointers.
template <size_t L, typename Input, typename Lanes>
void hash_group(std::span<const Input> in, std::span<Digest> out, size_t first,
                poseidon2_lanes::Permute<L> permute, Lanes lanes) {
    std::array<const Input*, L> lanes_in;
    std::array<Digest*, L> lanes_out;
    for (size_t lane = 0; lane < L; ++lane) {
        const size_t k = std::min(first + lane, in.size() - 1);
        lanes_in[lane] = &in[k];
        lanes_out[lane] = &out[k];
    }
    lanes(permute, lanes_in, lanes_out);
}

// `one` hashes a single input.
template <typename Input, typename Lanes, typename One>
void hash_in_groups(const LanePath& path, std::span<const Input> in, std::span<Digest> out, Lanes lanes,
                    One one) {
    // Every caller sizes both alike; hashing the smaller count would leave digests that look computed.
    if (in.size() != out.size())
        batch_size_mismatch(in.size(), out.size());
    for (size_t i = 0; i < in.size();) {
        size_t width = group_lanes(path, in.size() - i);
        switch (width) {
            case 16:
                hash_group<16>(in, out, i, path.x16, lanes);
                break;
            case 8:
                hash_group<8>(in, out, i, path.x8, lanes);
                break;
            case 4:
                hash_group<4>(in, out, i, path.x4, lanes);
                break;
            default:
                out[i] = one(in[i]);
                width = 1;
        }
        i += width;
    }
}

}  // namespace

namespace poseidon2_lanes {

void hash_96_batch(const LanePath& path, std::span<const PreimageBytes> preimages,
                   std::span<Digest> digests) {
    hash_in_groups(
        path, preimages, digests,
        [](auto permute, const auto& in, const auto& out) { hash_96_lanes(permute, in, out); },
        [](const PreimageBytes& p) { return poseidon2_hash_96(p); });
}

void hash_tail_batch(const LanePath& path, const Poseidon2Midstate& midstate,
                     std::span<const PreimageTail> tails, std::span<Digest> digests) {
    hash_in_groups(
        path, tails, digests,
        [&](auto permute, const auto& in, const auto& out) { hash_tail_lanes(permute, midstate, in, out); },
        [&](const PreimageTail& t) { return poseidon2_hash_tail(midstate, t); });
}

}  // namespace poseidon2_lanes

void poseidon2_hash_96_batch(std::span<const PreimageBytes> preimages, std::span<Digest> digests) {
    poseidon2_lanes::hash_96_batch(poseidon2_lanes::batch_path(), preimages, digests);
}

void poseidon2_hash_tail_batch(const Poseidon2Midstate& midstate, std::span<const PreimageTail> tails,
                               std::span<Digest> digests) {
    poseidon2_lanes::hash_tail_batch(poseidon2_lanes::batch_path(), midstate, tails, digests);
}

std::string_view poseidon2_batch_path_name() {
    return poseidon2_lanes::batch_path().name;
}

}  // namespace vt
