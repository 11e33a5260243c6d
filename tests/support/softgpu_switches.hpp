#pragma once
// The driver stand-in's test-only exports (fault rules, call counts, recorded flags), looked up in the
// driver library that the host layer loaded, so that they act on the very instance under test.

#include <cstdint>
#include <type_traits>

#include "gpu_host/gpu_host.h"
#include "platform/driver_libraries.hpp"
#include "platform/dynlib.hpp"
#include "testing/softgpu/softgpu.h"

namespace vt::test {

struct Softgpu {
    PFN_softgpu_primary_ctx_state primary_ctx_state = nullptr;
    PFN_softgpu_stream_flags stream_flags = nullptr;
    PFN_softgpu_event_flags event_flags = nullptr;
    PFN_softgpu_call_count call_count = nullptr;
    PFN_softgpu_module_loads module_loads = nullptr;
    PFN_softgpu_wait_counts wait_counts = nullptr;
    PFN_softgpu_set_faults set_faults = nullptr;
    PFN_softgpu_set_bad_candidates set_bad_candidates = nullptr;
    PFN_softgpu_set_corruption set_corruption = nullptr;

    static const Softgpu& get() {
        static const Softgpu s = [] {
            int32_t count = 0;
            (void)mvn_device_count(&count);  // loads the driver library first
            LibraryHandle lib = open_driver_library();
            Softgpu s;
            auto find = [&](auto& entry, const char* name) {
                entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(library_symbol(lib, name));
            };
            find(s.primary_ctx_state, "softgpu_primary_ctx_state");
            find(s.stream_flags, "softgpu_stream_flags");
            find(s.event_flags, "softgpu_event_flags");
            find(s.call_count, "softgpu_call_count");
            find(s.module_loads, "softgpu_module_loads");
            find(s.wait_counts, "softgpu_wait_counts");
            find(s.set_faults, "softgpu_set_faults");
            find(s.set_bad_candidates, "softgpu_set_bad_candidates");
            find(s.set_corruption, "softgpu_set_corruption");
            return s;
        }();
        return s;
    }
};

// Fault rules (and fresh call counts) for the lifetime of the object; cleared again at its end.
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
