// Mining throughput of the driver stand-in (k_mine<false> of each family, host-compiled) on one
// host thread, beside the host hash on one core: the stand-in's cost per nonce relative to the hash.

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "core/poseidon2.hpp"
#include "gpu_host/kernels/images.h"
#include "testing/softgpu/client.hpp"

namespace {

using namespace vt::softgpu;

void check(CUresult r, const char* what) {
    if (r != CUDA_SUCCESS)
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(r));
}

void host_hash(benchmark::State& state) {
    const Job job = make_job(1, false);
    uint32_t i = 0;
    for (auto _ : state) {
        auto p = job.preimage(i++);
        benchmark::DoNotOptimize(vt::poseidon2_hash_96(std::span<const uint8_t, 96>(p)));
    }
    state.SetItemsProcessed(state.iterations());
}

// One launch of 64 blocks x 256 threads x 4 iterations (65536 nonces) per benchmark iteration, with a
// target no digest meets: the cost of the search itself.
void softgpu_mine(benchmark::State& state, char family) {
    const Cuda& cu = cuda();
    CUdevice dev = 0;
    CUcontext ctx = nullptr;
    check(cu.cuDeviceGet(&dev, 0), "cuDeviceGet");
    // The waiting thread sleeps, leaving the core to the kernel.
    check(cu.cuDevicePrimaryCtxSetFlags_v2(dev, CU_CTX_SCHED_BLOCKING_SYNC), "cuDevicePrimaryCtxSetFlags");
    check(cu.cuDevicePrimaryCtxRetain(&ctx, dev), "cuDevicePrimaryCtxRetain");
    check(cu.cuCtxSetCurrent(ctx), "cuCtxSetCurrent");
    CUmodule m = nullptr;
    check(cu.cuModuleLoadData(&m, (family == 'e' ? mvn_image_energy : mvn_image_compact).data),
          "cuModuleLoadData");
    const std::string ns = std::string("_ZN6mvnv_") + family;
    CUfunction f = nullptr;
    check(cu.cuModuleGetFunction(&f, m, (ns + "6k_mineILb0EEEvPKmPKhyjPjPyjPhNS_6mvn_spE").c_str()),
          "function");
    CUdeviceptr tgt = 0, count = 0, cands = 0, none = 0;
    size_t size = 0;
    check(cu.cuModuleGetGlobal_v2(&tgt, &size, m, (ns + "5c_tgtE").c_str()), "c_tgt");
    const uint8_t zero[64] = {};
    check(cu.cuMemcpyHtoDAsync_v2(tgt, zero, 64, nullptr), "target");
    check(cu.cuMemAlloc_v2(&count, 4), "alloc");
    check(cu.cuMemAlloc_v2(&cands, 8 * 256), "alloc");
    MineBlock sp = mine_block(make_job(1, false));
    unsigned long long start = 0;
    unsigned iters = 4, cap = 256;
    const unsigned blocks = 64, threads = 256;
    void* args[] = {&count, &count, &start, &iters, &count, &cands, &cap, &none, &sp};
    for (auto _ : state) {
        check(cu.cuLaunchKernel(f, blocks, 1, 1, threads, 1, 1, 0, nullptr, args, nullptr), "launch");
        check(cu.cuStreamSynchronize(nullptr), "sync");
        start += uint64_t{blocks} * threads * iters;
    }
    state.SetItemsProcessed(state.iterations() * blocks * threads * iters);
    cu.cuMemFree_v2(count);
    cu.cuMemFree_v2(cands);
}

// The stand-in runs kernels on this many host threads: one, so that the figure is per core.
#ifdef _WIN32
const bool one_thread = [] {
    return std::getenv("SOFTGPU_THREADS") || _putenv_s("SOFTGPU_THREADS", "1") == 0;
}();
#else
const bool one_thread = [] { return setenv("SOFTGPU_THREADS", "1", 0) == 0; }();
#endif

}  // namespace

BENCHMARK(host_hash);
BENCHMARK_CAPTURE(softgpu_mine, energy, 'e')->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(softgpu_mine, compact, 'c')->Unit(benchmark::kMillisecond)->UseRealTime();
