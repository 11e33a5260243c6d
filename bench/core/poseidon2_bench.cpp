// Single-core throughput of the host hash: the self-test re-hashes millions of preimages with it.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>

#include "core/host_cpu.hpp"
#include "core/poseidon2.hpp"
#include "core/poseidon2_lanes.hpp"

namespace {

void BM_Poseidon2Hash96(benchmark::State& state) {
    std::array<uint8_t, vt::PREIMAGE_SIZE> preimage{};
    for (size_t i = 0; i < preimage.size(); ++i)
        preimage[i] = static_cast<uint8_t>(i * 37 + 11);
    uint64_t counter = 0;
    for (auto _ : state) {
        // A new nonce every time, as the self-test and the candidate re-hash see them.
        std::memcpy(preimage.data() + 88, &counter, sizeof counter);
        ++counter;
        vt::Digest d = vt::poseidon2_hash_96(preimage);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Poseidon2Hash96);

const vt::HostCpu& host_cpu() {
    static const vt::HostCpu cpu = vt::decode_host_cpu(vt::read_cpuid_bits());
    return cpu;
}

namespace lanes = vt::poseidon2_lanes;

// Skips the benchmark where this machine cannot run `path`; nullptr stands for the path it takes.
bool cannot_run(benchmark::State& state, const lanes::LanePath* path) {
    const bool usable = path == &lanes::AVX2_PATH     ? host_cpu().avx2
                        : path == &lanes::AVX512_PATH ? host_cpu().avx512
                                                      : true;
    if (!usable)
        state.SkipWithError("this machine cannot run the path");
    return !usable;
}

// Consecutive nonce indices under one header and nonce high half, through the call that the
// self-test's host hashes and the worker's re-hash make: a midstate, then the tails in groups of 16 as the
// self-test hands them to the batch call. On `path`, or on this machine's path where it is nullptr.
void selftest_path(benchmark::State& state, const lanes::LanePath* path) {
    if (cannot_run(state, path))
        return;
    std::array<uint8_t, vt::PREIMAGE_PREFIX_SIZE> prefix{};
    for (size_t i = 0; i < prefix.size(); ++i)
        prefix[i] = static_cast<uint8_t>(i * 37 + 11);
    constexpr size_t kBatch = 16;
    std::array<vt::PreimageTail, kBatch> tails{};
    std::array<vt::Digest, kBatch> digests{};
    uint64_t index = 0;
    const vt::Poseidon2Midstate midstate = vt::poseidon2_midstate(prefix);
    for (auto _ : state) {
        for (vt::PreimageTail& t : tails) {
            std::memcpy(t.data() + 24, &index, sizeof index);
            ++index;
        }
        if (path == nullptr)
            vt::poseidon2_hash_tail_batch(midstate, tails, digests);
        else
            lanes::hash_tail_batch(*path, midstate, tails, digests);
        benchmark::DoNotOptimize(digests);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// Four unrelated preimages a call: no shared midstate.
void batch4(benchmark::State& state, const lanes::LanePath* path) {
    if (cannot_run(state, path))
        return;
    std::array<vt::PreimageBytes, 4> preimages{};
    for (size_t k = 0; k < preimages.size(); ++k)
        for (size_t i = 0; i < vt::PREIMAGE_SIZE; ++i)
            preimages[k][i] = static_cast<uint8_t>(i * 37 + 11 + 101 * k);
    std::array<vt::Digest, 4> digests{};
    uint64_t counter = 0;
    for (auto _ : state) {
        for (vt::PreimageBytes& p : preimages) {
            std::memcpy(p.data() + 88, &counter, sizeof counter);
            ++counter;
        }
        if (path == nullptr)
            vt::poseidon2_hash_96_batch(preimages, digests);
        else
            lanes::hash_96_batch(*path, preimages, digests);
        benchmark::DoNotOptimize(digests);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * preimages.size()));
}

// The path this machine takes, then each path, so that one run compares them at the hash level.
void BM_Poseidon2SelftestPath(benchmark::State& state) {
    selftest_path(state, nullptr);
}
void BM_Poseidon2Batch4(benchmark::State& state) {
    batch4(state, nullptr);
}
void BM_Poseidon2SelftestPathScalar(benchmark::State& state) {
    selftest_path(state, &lanes::SCALAR_PATH);
}
void BM_Poseidon2SelftestPathAvx2(benchmark::State& state) {
    selftest_path(state, &lanes::AVX2_PATH);
}
void BM_Poseidon2SelftestPathAvx512(benchmark::State& state) {
    selftest_path(state, &lanes::AVX512_PATH);
}
void BM_Poseidon2Batch4Scalar(benchmark::State& state) {
    batch4(state, &lanes::SCALAR_PATH);
}
void BM_Poseidon2Batch4Avx2(benchmark::State& state) {
    batch4(state, &lanes::AVX2_PATH);
}
void BM_Poseidon2Batch4Avx512(benchmark::State& state) {
    batch4(state, &lanes::AVX512_PATH);
}
BENCHMARK(BM_Poseidon2SelftestPath);
BENCHMARK(BM_Poseidon2Batch4);
BENCHMARK(BM_Poseidon2SelftestPathScalar);
BENCHMARK(BM_Poseidon2SelftestPathAvx2);
BENCHMARK(BM_Poseidon2SelftestPathAvx512);
BENCHMARK(BM_Poseidon2Batch4Scalar);
BENCHMARK(BM_Poseidon2Batch4Avx2);
BENCHMARK(BM_Poseidon2Batch4Avx512);

void BM_Poseidon2Permute(benchmark::State& state) {
    vt::Poseidon2State s{};
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = 0x9e3779b97f4a7c15ULL * (i + 1);
    for (auto _ : state) {
        vt::poseidon2_permute(s);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Poseidon2Permute);

// Each lane permutation of each path this machine can run; items = permutations.
template <size_t L>
void permute_lanes(benchmark::State& state, const lanes::LanePath& path, lanes::Permute<L> permute) {
    if (cannot_run(state, &path))
        return;
    lanes::LaneWords<L> s;
    for (size_t i = 0; i < vt::POSEIDON2_WIDTH; ++i)
        for (size_t lane = 0; lane < L; ++lane)
            s.w[i][lane] = 0x9e3779b97f4a7c15ULL * (i + 1) + lane;
    for (auto _ : state) {
        permute(s);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * L));
}

void BM_Poseidon2PermuteX4Scalar(benchmark::State& state) {
    permute_lanes<4>(state, lanes::SCALAR_PATH, lanes::SCALAR_PATH.x4);
}
void BM_Poseidon2PermuteX4Avx2(benchmark::State& state) {
    permute_lanes<4>(state, lanes::AVX2_PATH, lanes::AVX2_PATH.x4);
}
void BM_Poseidon2PermuteX4Avx512(benchmark::State& state) {
    permute_lanes<4>(state, lanes::AVX512_PATH, lanes::AVX512_PATH.x4);
}
void BM_Poseidon2PermuteX8Avx512(benchmark::State& state) {
    permute_lanes<8>(state, lanes::AVX512_PATH, lanes::AVX512_PATH.x8);
}
void BM_Poseidon2PermuteX16Avx512(benchmark::State& state) {
    permute_lanes<16>(state, lanes::AVX512_PATH, lanes::AVX512_PATH.x16);
}
BENCHMARK(BM_Poseidon2PermuteX4Scalar);
BENCHMARK(BM_Poseidon2PermuteX4Avx2);
BENCHMARK(BM_Poseidon2PermuteX4Avx512);
BENCHMARK(BM_Poseidon2PermuteX8Avx512);
BENCHMARK(BM_Poseidon2PermuteX16Avx512);

// One line before the table: the path that the batch calls take on this machine.
const bool kPathLine = [] {
    benchmark::AddCustomContext("host hash path", std::string(vt::poseidon2_batch_path_name()));
    return true;
}();

}  // namespace
