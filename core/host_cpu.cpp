#include "core/host_cpu.hpp"

#include <cstring>
#include <string_view>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#define VT_HAVE_CPUID 1
#else
#define VT_HAVE_CPUID 0
#endif

namespace vt {

namespace {

constexpr uint32_t bit(int n) {
    return uint32_t{1} << n;
}

// Leaf 1 ECX.
constexpr uint32_t kOsxsave = bit(27), kAvx = bit(28);
// Leaf 7 EBX.
constexpr uint32_t kAvx2 = bit(5), kAvx512F = bit(16), kAvx512Dq = bit(17), kAvx512Vl = bit(31);
// XCR0: the register state the operating system saves on a context switch.
constexpr uint64_t kXmmYmmState = 0x6;  // SSE, AVX
constexpr uint64_t kZmmState = 0xE0;    // opmask, ZMM_Hi256, Hi16_ZMM

bool all(uint64_t word, uint64_t bits) {
    return (word & bits) == bits;
}

}  // namespace

HostCpu decode_host_cpu(const CpuidBits& b) {
    HostCpu cpu;
    const std::string_view vendor(b.vendor.data(), b.vendor.size());
    if (vendor == "GenuineIntel")
        cpu.vendor = CpuVendor::intel;
    else if (vendor == "AuthenticAMD")
        cpu.vendor = CpuVendor::amd;
    if (b.max_leaf < 1)
        return cpu;

    const uint32_t base_family = (b.leaf1_eax >> 8) & 0xF;
    cpu.family = base_family == 0xF ? base_family + ((b.leaf1_eax >> 20) & 0xFF) : base_family;
    cpu.model = (b.leaf1_eax >> 4) & 0xF;
    if (base_family == 0x6 || base_family == 0xF)
        cpu.model |= ((b.leaf1_eax >> 16) & 0xF) << 4;

    // Without OSXSAVE, XCR0 cannot be read and no AVX register state is saved.
    if (!all(b.leaf1_ecx, kOsxsave | kAvx) || !all(b.xcr0, kXmmYmmState) || b.max_leaf < 7)
        return cpu;
    cpu.avx2 = all(b.leaf7_ebx, kAvx2);
    cpu.avx512 = cpu.avx2 && all(b.leaf7_ebx, kAvx512F | kAvx512Dq | kAvx512Vl) && all(b.xcr0, kZmmState);
    return cpu;
}

CpuidBits read_cpuid_bits() {
    CpuidBits bits;
#if VT_HAVE_CPUID
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d))
        return bits;
    bits.max_leaf = a;
    std::memcpy(bits.vendor.data(), &b, 4);
    std::memcpy(bits.vendor.data() + 4, &d, 4);
    std::memcpy(bits.vendor.data() + 8, &c, 4);
    __cpuid(1, a, b, c, d);
    bits.leaf1_eax = a;
    bits.leaf1_ecx = c;
    if (bits.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        bits.leaf7_ebx = b;
    }
    if (all(bits.leaf1_ecx, kOsxsave)) {
        uint32_t lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        bits.xcr0 = uint64_t{hi} << 32 | lo;
    }
#endif
    return bits;
}

}  // namespace vt
