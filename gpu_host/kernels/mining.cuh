// The mining kernels of one family. The including file names the family first:
//   MVNV_NS      the namespace (mvnv_e, mvnv_c)
//   MVNV_FIELD   the Goldilocks reduction the family is built with, as an expression
//   MVNV_MINE_BOUNDS  the launch limits of k_mine for the target being compiled
// No include guard: the host build includes this once per family.

#include "gpu_host/kernels/constants.cuh"
#include "gpu_host/kernels/poseidon2.cuh"

namespace MVNV_NS {

// The host's first-round block for index 0 (see the launch side): H0-H11, then w4 and w8.
// 64-bit values are uint64_t, never `unsigned long` (32 bits on Windows); nvcc on Linux sees
// unsigned long in it, so the exported names keep their mangled `m`.
struct mvn_sp {
    uint64_t h[12];
    uint64_t w4;
    uint64_t w8;
};

__constant__ uint64_t MP_RC_INT[22] = {MVK_RC_INT};
__constant__ uint64_t MP_RC_EXT_INIT[48] = {MVK_RC_INIT};
__constant__ uint64_t MP_RC_EXT_TERM[48] = {MVK_RC_TERM};
__constant__ uint64_t MP_DIAG[12] = {MVK_DIAG};
__constant__ unsigned char c_tgt[64];
__constant__ uint64_t c_mm[12];
namespace gl32 {
__constant__ unsigned int Wk = 0xFFFFFFFFu;
}
namespace gl32v7 {
__constant__ unsigned int Wk = 0xFFFFFFFFu;
}
namespace gl32v10 {
__constant__ unsigned int Wk = 0xFFFFFFFFu;
}
namespace mp6 {
__constant__ unsigned int Wk = 0xFFFFFFFFu;
}

MVK_INLINE void permute_from(const decltype(MVNV_FIELD)& f, uint64_t* x, int first) {
    mvk::permute_from(f, x, first, MP_RC_EXT_INIT, MP_RC_INT, MP_RC_EXT_TERM, MP_DIAG);
}

// Element 0 and 1 of the state get the padding block (1, 1, 0, ...) of a 96-byte preimage.
MVK_INLINE void absorb_padding(const decltype(MVNV_FIELD)& f, uint64_t* x) {
    x[0] = f.add(x[0], 1);
    x[1] = f.add(x[1], 1);
}

// Compares digest elements 0-3 (little-endian bytes each) with 32 target bytes as big-endian byte
// strings: negative below, positive above, zero equal.
MVK_INLINE int compare_half(const uint64_t* x, const uint64_t* tgt_be) {
    MVK_UNROLL
    for (int j = 0; j < 4; ++j) {
        const uint64_t d = mvk_bswap64(mvk::canon(x[j]));
        if (d != tgt_be[j])
            return d < tgt_be[j] ? -1 : 1;
    }
    return 0;
}

// Tests counters start .. start + n - 1 against c_tgt and records the candidates.
MVK_INLINE void mine_counters(const decltype(MVNV_FIELD)& f, uint64_t* x, unsigned long long c,
                              unsigned int n, unsigned int* count, unsigned long long* cands,
                              unsigned int cap, const mvn_sp& sp) {
    uint64_t tgt[4];
    MVK_UNROLL
    for (int j = 0; j < 4; ++j)
        tgt[j] = mvk_load_be64(c_tgt + 8 * j);

    MVK_NO_UNROLL
    for (unsigned int k = 0; k < n; ++k, ++c) {
        // Full round 0 for index i: only elements 4 and 8 differ from index 0 before the S-box, so
        // the state is H + e4 * column 4 + e8 * column 8 of the external layer.
        const uint32_t i = static_cast<uint32_t>(c);
        const uint64_t e4 = mvk::sbox(f, f.add(sp.w4, 105ull * i));
        const uint64_t e8 = mvk::sbox(f, f.add(sp.w8, 35ull * i));
        const uint64_t s1 = f.add(e4, e8);
        const uint64_t u1 = f.add(f.add(e4, e4), e8);
        const uint64_t v1 = f.add(e4, f.add(e8, e8));
        const uint64_t s2 = f.add(s1, s1), u2 = f.add(u1, u1), v2 = f.add(v1, v1);
        x[0] = f.add(sp.h[0], s2);
        x[1] = f.add(sp.h[1], s1);
        x[2] = f.add(sp.h[2], s1);
        x[3] = f.add(sp.h[3], f.add(s2, s1));
        x[4] = f.add(sp.h[4], u2);
        x[5] = f.add(sp.h[5], u1);
        x[6] = f.add(sp.h[6], u1);
        x[7] = f.add(sp.h[7], f.add(u2, u1));
        x[8] = f.add(sp.h[8], v2);
        x[9] = f.add(sp.h[9], v1);
        x[10] = f.add(sp.h[10], v1);
        x[11] = f.add(sp.h[11], f.add(v2, v1));
        // Three stages share one copy of the rounds: the rest of the nonce block's permutation, the
        // padding block's, and (only when digest bytes 0-31 equal the target's) the second squeeze.
        int cmp = 0;
        for (int stage = 0;; ++stage) {
            permute_from(f, x, stage == 0 ? 1 : 0);
            if (stage == 0) {
                absorb_padding(f, x);
                continue;
            }
            if (stage == 1) {
                cmp = compare_half(x, tgt);
                if (cmp != 0)
                    break;
                continue;
            }
            uint64_t tgt_hi[4];
            MVK_UNROLL
            for (int j = 0; j < 4; ++j)
                tgt_hi[j] = mvk_load_be64(c_tgt + 32 + 8 * j);
            cmp = compare_half(x, tgt_hi);
            break;
        }
        if (cmp < 0) {
            const unsigned slot = mvk_atomic_add(count, 1u);
            if (slot < cap)
                cands[slot] = c;
        }
    }
}

template <bool CHECK>
__global__ void MVNV_MINE_BOUNDS k_mine(const uint64_t* mid, const unsigned char* in,
                                        unsigned long long start, unsigned int n, unsigned int* count,
                                        unsigned long long* cands, unsigned int cap, unsigned char* out,
                                        mvn_sp sp) {
    const auto f = MVNV_FIELD;
    const unsigned long long t = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    uint64_t x[12];

    if constexpr (CHECK) {
        if (t >= n)
            return;
        MVK_UNROLL
        for (int j = 0; j < 12; ++j)
            x[j] = mid[j];
        for (int b = 0; b < 2; ++b) {
            if (b == 0)
                mvk::absorb32(f, x, in + 32 * t);
            else
                absorb_padding(f, x);
            permute_from(f, x, 0);
        }
        MVK_UNROLL
        for (int j = 0; j < 4; ++j)
            mvk_store_le64(out + 32 * t + 8 * j, mvk::canon(x[j]));
    } else {
        mine_counters(f, x, start + t * n, n, count, cands, cap, sp);
    }
}

template __global__ void k_mine<false>(const uint64_t*, const unsigned char*, unsigned long long,
                                       unsigned int, unsigned int*, unsigned long long*, unsigned int,
                                       unsigned char*, mvn_sp);
template __global__ void k_mine<true>(const uint64_t*, const unsigned char*, unsigned long long,
                                      unsigned int, unsigned int*, unsigned long long*, unsigned int,
                                      unsigned char*, mvn_sp);

// Sponge state after the header and the nonce's first half: the same for every nonce of a job.
__global__ void k_midstate(const unsigned char* in, uint64_t* mid) {
    if (blockIdx.x != 0 || threadIdx.x != 0)
        return;
    const auto f = MVNV_FIELD;
    uint64_t x[12] = {};
    for (int b = 0; b < 2; ++b) {
        mvk::absorb32(f, x, in + 32 * b);
        permute_from(f, x, 0);
    }
    MVK_UNROLL
    for (int j = 0; j < 12; ++j)
        mid[j] = mvk::canon(x[j]);
}

__global__ void k_midstate_mm(const uint64_t* mid, const unsigned char* base, uint64_t* out) {
    if (blockIdx.x != 0 || threadIdx.x != 0)
        return;
    const auto f = MVNV_FIELD;
    uint64_t x[12];
    MVK_UNROLL
    for (int j = 0; j < 12; ++j)
        x[j] = mid[j];
    MVK_UNROLL
    for (int k = 0; k < 6; ++k)
        x[k] = f.add(x[k], mvk_load_le32(base + 4 * k));
    mvk::external_layer(f, x);
    MVK_UNROLL
    for (int j = 0; j < 12; ++j)
        out[j] = mvk::canon(x[j]);
}

__global__ void k_hash_full(const unsigned char* in, unsigned char* out, int n) {
    const long long t = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= n)
        return;
    const auto f = MVNV_FIELD;
    uint64_t x[12] = {};
    // Three data blocks, the padding block, then the second squeeze: five permutations.
    for (int b = 0; b < 5; ++b) {
        if (b < 3)
            mvk::absorb32(f, x, in + 96 * t + 32 * b);
        else if (b == 3)
            absorb_padding(f, x);
        permute_from(f, x, 0);
        if (b >= 3) {
            MVK_UNROLL
            for (int j = 0; j < 4; ++j)
                mvk_store_le64(out + 64 * t + 32 * (b - 3) + 8 * j, mvk::canon(x[j]));
        }
    }
}

}  // namespace MVNV_NS
