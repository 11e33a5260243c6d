#include "testing/softgpu/host_kernels.hpp"

#include <cstring>

// The kernel sources, compiled here as host C++ (see gpu_host/kernels/compat.cuh).
#include "gpu_host/kernels/energy.cu"
#undef MVNV_MINE_BOUNDS
#undef MVNV_NS
#undef MVNV_FIELD
#include "gpu_host/kernels/compact.cu"
#include "gpu_host/kernels/prime.cu"
#undef SRCH_RC0
#undef SRCH_RCX
#undef SRCH_RCI
#undef SRCH_DIAG
#undef SRCH_FIELD
#undef SRCH_BOUNDS
#include "gpu_host/kernels/y7s.cu"

thread_local mvk_dim3 mvk_thread_idx, mvk_block_idx, mvk_block_dim, mvk_grid_dim;

namespace softgpu {
namespace {

template <typename T>
T arg(void* const* p, int i) {
    T v;
    std::memcpy(&v, p[i], sizeof v);
    return v;
}

// ---- mining families -------------------------------------------------------------------------

#define VT_MINING_FAMILY(NS, PREFIX)                                                                        \
    namespace NS##_host {                                                                                   \
        using namespace ::NS;                                                                               \
        constexpr const char* names[] = {PREFIX "9MP_RC_INTE",       PREFIX "14MP_RC_EXT_INITE",            \
                                         PREFIX "14MP_RC_EXT_TERME", PREFIX "7MP_DIAGE",                    \
                                         PREFIX "5c_tgtE",           PREFIX "4c_mmE",                       \
                                         PREFIX "4gl322WkE",         PREFIX "6gl32v72WkE",                  \
                                         PREFIX "7gl32v102WkE",      PREFIX "3mp62WkE"};                    \
        constexpr size_t sizes[] = {sizeof MP_RC_INT, sizeof MP_RC_EXT_INIT, sizeof MP_RC_EXT_TERM,         \
                                    sizeof MP_DIAG,   sizeof c_tgt,          sizeof c_mm,                   \
                                    sizeof gl32::Wk,  sizeof gl32v7::Wk,     sizeof gl32v10::Wk,            \
                                    sizeof mp6::Wk};                                                        \
        void bind(const void* const* s) {                                                                   \
            std::memcpy(MP_RC_INT, s[0], sizeof MP_RC_INT);                                                 \
            std::memcpy(MP_RC_EXT_INIT, s[1], sizeof MP_RC_EXT_INIT);                                       \
            std::memcpy(MP_RC_EXT_TERM, s[2], sizeof MP_RC_EXT_TERM);                                       \
            std::memcpy(MP_DIAG, s[3], sizeof MP_DIAG);                                                     \
            std::memcpy(c_tgt, s[4], sizeof c_tgt);                                                         \
            std::memcpy(c_mm, s[5], sizeof c_mm);                                                           \
            std::memcpy(&gl32::Wk, s[6], sizeof gl32::Wk);                                                  \
            std::memcpy(&gl32v7::Wk, s[7], sizeof gl32v7::Wk);                                              \
            std::memcpy(&gl32v10::Wk, s[8], sizeof gl32v10::Wk);                                            \
            std::memcpy(&mp6::Wk, s[9], sizeof mp6::Wk);                                                    \
        }                                                                                                   \
        const ConstantSet constants{names, sizes, bind};                                                    \
        template <bool CHECK>                                                                               \
        void mine(void* const* p) {                                                                         \
            k_mine<CHECK>(arg<const uint64_t*>(p, 0), arg<const unsigned char*>(p, 1),                      \
                          arg<unsigned long long>(p, 2), arg<unsigned int>(p, 3), arg<unsigned int*>(p, 4), \
                          arg<unsigned long long*>(p, 5), arg<unsigned int>(p, 6),                          \
                          arg<unsigned char*>(p, 7), arg<mvn_sp>(p, 8));                                    \
        }                                                                                                   \
        void midstate(void* const* p) {                                                                     \
            k_midstate(arg<const unsigned char*>(p, 0), arg<uint64_t*>(p, 1));                              \
        }                                                                                                   \
        void midstate_mm(void* const* p) {                                                                  \
            k_midstate_mm(arg<const uint64_t*>(p, 0), arg<const unsigned char*>(p, 1),                      \
                          arg<uint64_t*>(p, 2));                                                            \
        }                                                                                                   \
        void hash_full(void* const* p) {                                                                    \
            k_hash_full(arg<const unsigned char*>(p, 0), arg<unsigned char*>(p, 1), arg<int>(p, 2));        \
        }                                                                                                   \
    }

VT_MINING_FAMILY(mvnv_e, "_ZN6mvnv_e")
VT_MINING_FAMILY(mvnv_c, "_ZN6mvnv_c")

constexpr unsigned mine_params[] = {8, 8, 8, 4, 8, 8, 4, 8, sizeof(mvnv_e::mvn_sp)};
constexpr unsigned midstate_params[] = {8, 8};
constexpr unsigned midstate_mm_params[] = {8, 8, 8};
constexpr unsigned hash_full_params[] = {8, 8, 4};

// ---- search images ---------------------------------------------------------------------------

namespace prime_host {
using namespace ::mvk_prime;
constexpr const char* names[] = {"RC_EXT0", "RC_EXT", "RC_INT", "DIAG", "RC_INTZ", "ZERO", "EPSR"};
constexpr size_t sizes[] = {sizeof RC_EXT0, sizeof RC_EXT, sizeof RC_INT, sizeof DIAG,
                            sizeof RC_INTZ, sizeof ZERO,   sizeof EPSR};
void bind(const void* const* s) {
    std::memcpy(RC_EXT0, s[0], sizeof RC_EXT0);
    std::memcpy(RC_EXT, s[1], sizeof RC_EXT);
    std::memcpy(RC_INT, s[2], sizeof RC_INT);
    std::memcpy(DIAG, s[3], sizeof DIAG);
    std::memcpy(RC_INTZ, s[4], sizeof RC_INTZ);
    std::memcpy(&ZERO, s[5], sizeof ZERO);
    std::memcpy(&EPSR, s[6], sizeof EPSR);
}
const ConstantSet constants{names, sizes, bind};
void search(void* const* p) {
    mvn_search(arg<unsigned int*>(p, 0), arg<SearchParams>(p, 1));
}
void hash(void* const* p) {
    mvn_hash(arg<unsigned char*>(p, 0), arg<SearchParams>(p, 1));
}
}  // namespace prime_host

namespace y7s_host {
using namespace ::mvk_y7s;
constexpr const char* names[] = {"KT"};
constexpr size_t sizes[] = {sizeof KT};
void bind(const void* const* s) {
    std::memcpy(KT, s[0], sizeof KT);
}
const ConstantSet constants{names, sizes, bind};
void search(void* const* p) {
    mvn_search(arg<unsigned int*>(p, 0), arg<SearchParams>(p, 1));
}
void probe(void* const* p) {
    y7probe(arg<const unsigned long long*>(p, 0), arg<unsigned long long*>(p, 1));
}
}  // namespace y7s_host

constexpr unsigned search_params[] = {8, sizeof(mvk_prime::SearchParams)};
constexpr unsigned probe_params[] = {8, 8};

const HostKernel kernels[] = {
    {"_ZN6mvnv_e6k_mineILb0EEEvPKmPKhyjPjPyjPhNS_6mvn_spE", &mvnv_e_host::constants, mine_params,
     mvnv_e_host::mine<false>, Report::mining},
    {"_ZN6mvnv_e6k_mineILb1EEEvPKmPKhyjPjPyjPhNS_6mvn_spE", &mvnv_e_host::constants, mine_params,
     mvnv_e_host::mine<true>, Report::none},
    {"_ZN6mvnv_e10k_midstateEPKhPm", &mvnv_e_host::constants, midstate_params, mvnv_e_host::midstate,
     Report::none},
    {"_ZN6mvnv_e13k_midstate_mmEPKmPKhPm", &mvnv_e_host::constants, midstate_mm_params,
     mvnv_e_host::midstate_mm, Report::none},
    {"_ZN6mvnv_e11k_hash_fullEPKhPhi", &mvnv_e_host::constants, hash_full_params, mvnv_e_host::hash_full,
     Report::none},
    {"_ZN6mvnv_c6k_mineILb0EEEvPKmPKhyjPjPyjPhNS_6mvn_spE", &mvnv_c_host::constants, mine_params,
     mvnv_c_host::mine<false>, Report::mining},
    {"_ZN6mvnv_c6k_mineILb1EEEvPKmPKhyjPjPyjPhNS_6mvn_spE", &mvnv_c_host::constants, mine_params,
     mvnv_c_host::mine<true>, Report::none},
    {"_ZN6mvnv_c10k_midstateEPKhPm", &mvnv_c_host::constants, midstate_params, mvnv_c_host::midstate,
     Report::none},
    {"_ZN6mvnv_c13k_midstate_mmEPKmPKhPm", &mvnv_c_host::constants, midstate_mm_params,
     mvnv_c_host::midstate_mm, Report::none},
    {"_ZN6mvnv_c11k_hash_fullEPKhPhi", &mvnv_c_host::constants, hash_full_params, mvnv_c_host::hash_full,
     Report::none},
    {"mvn_search", &prime_host::constants, search_params, prime_host::search, Report::search},
    {"mvn_hash", &prime_host::constants, search_params, prime_host::hash, Report::none},
    {"mvn_search", &y7s_host::constants, search_params, y7s_host::search, Report::search},
    {"y7probe", &y7s_host::constants, probe_params, y7s_host::probe, Report::none},
};

}  // namespace

std::span<const HostKernel> host_kernels() {
    return kernels;
}

void set_thread_position(unsigned bx, unsigned by, unsigned bz, unsigned tx, unsigned ty, unsigned tz) {
    mvk_block_idx = {bx, by, bz};
    mvk_thread_idx = {tx, ty, tz};
}

void set_launch_shape(unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz) {
    mvk_grid_dim = {gx, gy, gz};
    mvk_block_dim = {bx, by, bz};
}

}  // namespace softgpu
