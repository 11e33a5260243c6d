#pragma once
// Shared pieces of the miner and worker suites that run against softgpu.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/console.hpp"
#include "core/goldilocks.hpp"
#include "core/job.hpp"
#include "core/poseidon2.hpp"
#include "gpu_host/driver_api.h"
#include "gpu_host/gpu_host.h"
#include "platform/driver_libraries.hpp"
#include "platform/dynlib.hpp"
#include "testing/softgpu/softgpu.h"

namespace vt::test {

// The stand-in's fault rules and call counts, looked up in the driver library the layer loaded.
struct Softgpu {
    PFN_softgpu_call_count call_count = nullptr;
    PFN_softgpu_set_faults set_faults = nullptr;

    static const Softgpu& get() {
        static const Softgpu s = [] {
            int32_t count = 0;
            (void)mvn_device_count(&count);  // loads the driver library first
            LibraryHandle lib = library_open(kDriverLibrary);
            Softgpu s;
            s.call_count =
                reinterpret_cast<PFN_softgpu_call_count>(library_symbol(lib, "softgpu_call_count"));
            s.set_faults =
                reinterpret_cast<PFN_softgpu_set_faults>(library_symbol(lib, "softgpu_set_faults"));
            return s;
        }();
        return s;
    }
};

// Fault rules (and fresh call counts) for the lifetime of the object.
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

// A target whose first byte is `lead` and all others 0xFF: about lead/256 of all digests pass.
inline Target easy_target(uint8_t lead) {
    Target t;
    t.fill(0xFF);
    t[0] = lead;
    return t;
}

inline MiningJob make_job(std::string key, uint64_t seed, Target share_target,
                          std::vector<uint8_t> prefix = std::vector<uint8_t>(32, 0x5A)) {
    std::mt19937_64 rng(seed);
    MiningJob job;
    job.source = JOB_SOURCE_POOL;
    job.key = std::move(key);
    for (auto& b : job.header)
        b = static_cast<uint8_t>(rng());
    job.nonce_prefix = std::move(prefix);
    job.share_target = share_target;
    return job;
}

// The canonical sponge state after the header and the nonce's first half.
inline std::array<uint64_t, 12> host_midstate(const Header& header, std::span<const uint8_t, 32> high) {
    Poseidon2State s{};
    for (const uint8_t* block : {header.data(), high.data()}) {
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

// Collects every console line while it lives; colours off unless asked for.
class ConsoleCapture {
  public:
    explicit ConsoleCapture(bool colours = false) {
        console_testing::reset_color_switch();
        set_colors_enabled(colours);
        console_testing::set_sink([this](std::string_view text) {
            std::lock_guard g(lock_);
            text_ += text;
        });
    }
    ~ConsoleCapture() {
        console_testing::set_sink({});
        console_testing::reset_color_switch();
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() const {
        std::lock_guard g(lock_);
        return text_;
    }
    size_t count(std::string_view needle) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
            ++n;
        return n;
    }

  private:
    mutable std::mutex lock_;
    std::string text_;
};

// Polls until the condition holds or the (generous) time runs out.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vt::test
