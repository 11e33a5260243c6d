#pragma once
// A client of the driver stand-in for tests and benchmarks: its libcuda.so.1 loaded by path with
// every entry point resolved, and the host side of a launch (the first round for index 0, as the
// miner computes it) with the host hash of any nonce index.

#include <array>
#include <cstdint>

#include "gpu_host/driver_api.h"
#include "testing/softgpu/softgpu.h"

namespace vt::softgpu {

// Every entry point the clients call: X(name) for those whose type is PFN_name, V(name) for those
// exported as name_v2 with that type.
#define VT_SOFTGPU_ENTRY_POINTS(X, V) \
    X(cuInit)                         \
    X(cuDeviceGetCount)               \
    X(cuDeviceGet)                    \
    X(cuDeviceGetName)                \
    X(cuDeviceGetAttribute)           \
    X(cuDeviceGetPCIBusId)            \
    X(cuDevicePrimaryCtxRetain)       \
    X(cuCtxSetCurrent)                \
    X(cuGetErrorString)               \
    X(cuModuleLoadData)               \
    X(cuModuleGetFunction)            \
    X(cuLaunchKernel)                 \
    X(cuMemHostAlloc)                 \
    X(cuMemFreeHost)                  \
    X(cuMemsetD32Async)               \
    X(cuStreamCreate)                 \
    X(cuStreamSynchronize)            \
    X(cuEventCreate)                  \
    X(cuEventRecord)                  \
    X(cuEventSynchronize)             \
    X(cuEventElapsedTime)             \
    X(softgpu_primary_ctx_state)      \
    X(softgpu_stream_flags)           \
    X(softgpu_event_flags)            \
    X(softgpu_call_count)             \
    X(softgpu_module_loads)           \
    X(softgpu_wait_counts)            \
    X(softgpu_set_faults)             \
    X(softgpu_set_bad_candidates)     \
    V(cuDevicePrimaryCtxSetFlags)     \
    V(cuModuleGetGlobal)              \
    V(cuMemAlloc)                     \
    V(cuMemFree)                      \
    V(cuMemcpyDtoH)                   \
    V(cuMemcpyHtoDAsync)              \
    V(cuMemcpyDtoHAsync)              \
    V(cuMemcpyDtoDAsync)              \
    V(cuStreamDestroy)                \
    V(cuEventDestroy)

struct Cuda {
#define VT_CU(name) PFN_##name name = nullptr;
#define VT_CU_V2(name) PFN_##name name##_v2 = nullptr;
    VT_SOFTGPU_ENTRY_POINTS(VT_CU, VT_CU_V2)
#undef VT_CU
#undef VT_CU_V2

    void* symbol(const char* name) const;
    void* lib = nullptr;
};

// The stand-in from SOFTGPU_LIB_DIR, loaded once per process, cuInit done (throws on failure).
const Cuda& cuda();

// ---- the host side of a launch ---------------------------------------------------------------

inline constexpr std::array<int64_t, 8> ENERGY_STEPS = {4, -17, 11, -3, -8, 34, -22, 6};
inline constexpr std::array<int64_t, 8> SEARCH_STEPS = {-4, 17, -11, 3, 4, -17, 11, -3};

struct Job {
    std::array<uint8_t, 32> header{};
    std::array<uint8_t, 32> nonce_hi{};
    std::array<uint32_t, 8> lanes{};  // the batch base
    bool search = false;

    std::array<uint8_t, 96> preimage(uint32_t index) const;
    std::array<uint8_t, 64> digest(uint32_t index) const;  // the host hash
    std::array<uint64_t, 12> midstate() const;
};

// A job with fixed pseudo-random bytes and a batch base of the given layout (lanes that never wrap
// for indices below 2^26).
Job make_job(uint32_t seed, bool search);

struct MineBlock {  // mvn_sp
    uint64_t h[12];
    uint64_t w4, w8;
};
struct SearchBlock {  // SearchParams
    uint64_t p[12];
    uint64_t w0, w4;
    uint32_t nonce_start, tgt32, iters, zero;
};
static_assert(sizeof(MineBlock) == 112 && sizeof(SearchBlock) == 128);

MineBlock mine_block(const Job& job);
SearchBlock search_block(const Job& job, uint32_t nonce_start, uint32_t tgt32, uint32_t iters);

// The first four digest bytes read big-endian: what the search filter compares.
uint32_t digest_head(const std::array<uint8_t, 64>& d);

}  // namespace vt::softgpu
