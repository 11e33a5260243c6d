#pragma once
// Shared pieces of the host-layer suites that run against softgpu.

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/goldilocks.hpp"
#include "core/poseidon2.hpp"
#include "gpu_host/gpu_host.h"
#include "gpu_host/kernels/images.h"
#include "platform/driver_libraries.hpp"
#include "platform/dynlib.hpp"
#include "testing/softgpu/softgpu.h"

namespace vt::test {

inline void register_mining_images() {
    mvn_register_images(mvn_image_energy.data, mvn_image_compact.data);
}

template <size_t N>
std::array<uint8_t, N> random_bytes(std::mt19937_64& rng) {
    std::array<uint8_t, N> out{};
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// The sponge state after the header and the nonce's first half, canonical.
inline std::array<uint64_t, 12> host_midstate(const uint8_t* hdr32, const uint8_t* nhi32) {
    Poseidon2State s{};
    for (const uint8_t* block : {hdr32, nhi32}) {
        for (size_t k = 0; k < 8; ++k) {
            uint32_t e = 0;
            std::memcpy(&e, block + 4 * k, 4);
            s[k] = gl_add(s[k], e);
        }
        poseidon2_permute(s);
    }
    std::array<uint64_t, 12> out{};
    for (size_t k = 0; k < 12; ++k)
        out[k] = gl_canonical(s[k]);
    return out;
}

inline Digest host_hash(const uint8_t* hdr32, const uint8_t* nhi32, const uint8_t* nlo32) {
    std::array<uint8_t, 96> pre{};
    std::memcpy(pre.data(), hdr32, 32);
    std::memcpy(pre.data() + 32, nhi32, 32);
    std::memcpy(pre.data() + 64, nlo32, 32);
    return poseidon2_hash_96(pre);
}

// The stand-in's test-only exports, looked up in the driver library the layer loaded.
struct Softgpu {
    PFN_softgpu_primary_ctx_state primary_ctx_state;
    PFN_softgpu_stream_flags stream_flags;
    PFN_softgpu_event_flags event_flags;
    PFN_softgpu_call_count call_count;
    PFN_softgpu_module_loads module_loads;
    PFN_softgpu_wait_counts wait_counts;
    PFN_softgpu_set_faults set_faults;

    static const Softgpu& get() {
        static const Softgpu s = [] {
            int32_t count = 0;
            (void)mvn_device_count(&count);  // loads the driver library first
            LibraryHandle lib = library_open(kDriverLibrary);
            Softgpu s{};
            s.primary_ctx_state = reinterpret_cast<PFN_softgpu_primary_ctx_state>(
                library_symbol(lib, "softgpu_primary_ctx_state"));
            s.stream_flags =
                reinterpret_cast<PFN_softgpu_stream_flags>(library_symbol(lib, "softgpu_stream_flags"));
            s.event_flags =
                reinterpret_cast<PFN_softgpu_event_flags>(library_symbol(lib, "softgpu_event_flags"));
            s.call_count =
                reinterpret_cast<PFN_softgpu_call_count>(library_symbol(lib, "softgpu_call_count"));
            s.module_loads =
                reinterpret_cast<PFN_softgpu_module_loads>(library_symbol(lib, "softgpu_module_loads"));
            s.wait_counts =
                reinterpret_cast<PFN_softgpu_wait_counts>(library_symbol(lib, "softgpu_wait_counts"));
            s.set_faults =
                reinterpret_cast<PFN_softgpu_set_faults>(library_symbol(lib, "softgpu_set_faults"));
            return s;
        }();
        return s;
    }
};

// Fault rules for the lifetime of the object; the rules are cleared again at its end.
class FaultScope {
  public:
    explicit FaultScope(const char* rules) { Softgpu::get().set_faults(rules); }
    ~FaultScope() { Softgpu::get().set_faults(""); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

inline uint64_t calls(const char* entry) {
    return Softgpu::get().call_count(entry);
}

}  // namespace vt::test
