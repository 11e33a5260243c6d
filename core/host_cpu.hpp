#pragma once
// What the processor and the operating system allow the host hash to use, read from CPUID and XGETBV.
// The decoding is separate from the reading so that the rules built on it can be tested with the bits
// of any processor.

#include <array>
#include <cstdint>

namespace vt {

enum class CpuVendor { other, intel, amd };

struct HostCpu {
    CpuVendor vendor = CpuVendor::other;
    // The family and model as the vendors number them (the extended fields folded in).
    uint32_t family = 0;
    uint32_t model = 0;
    // AVX2, with the YMM state saved by the operating system.
    bool avx2 = false;
    // AVX-512 F, DQ and VL, with the opmask and the whole ZMM state saved by the operating system.
    bool avx512 = false;
};

// The raw words the decoding reads. xcr0 is only meaningful when leaf 1 reports OSXSAVE.
struct CpuidBits {
    std::array<char, 12> vendor{};  // leaf 0: EBX, EDX, ECX
    uint32_t max_leaf = 0;
    uint32_t leaf1_eax = 0;
    uint32_t leaf1_ecx = 0;
    uint32_t leaf7_ebx = 0;  // leaf 7, subleaf 0
    uint64_t xcr0 = 0;
};

HostCpu decode_host_cpu(const CpuidBits& bits);

// This machine's bits; all zero where CPUID does not exist.
CpuidBits read_cpuid_bits();

}  // namespace vt
