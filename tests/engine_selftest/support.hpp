#pragma once
// Shared pieces of the self-test suites that run against softgpu.

#include <mutex>
#include <string>
#include <string_view>

#include "common/console.hpp"
#include "gpu_host/gpu_host.h"
#include "platform/driver_libraries.hpp"
#include "platform/dynlib.hpp"
#include "testing/softgpu/softgpu.h"

namespace vt::test {

// The stand-in's test-only switches, looked up in the driver library the host layer loaded.
struct Softgpu {
    PFN_softgpu_set_faults set_faults = nullptr;
    PFN_softgpu_set_bad_candidates set_bad_candidates = nullptr;

    static const Softgpu& get() {
        static const Softgpu s = [] {
            int32_t count = 0;
            (void)mvn_device_count(&count);
            LibraryHandle lib = library_open(kDriverLibrary);
            return Softgpu{
                reinterpret_cast<PFN_softgpu_set_faults>(library_symbol(lib, "softgpu_set_faults")),
                reinterpret_cast<PFN_softgpu_set_bad_candidates>(
                    library_symbol(lib, "softgpu_set_bad_candidates")),
            };
        }();
        return s;
    }
};

// Collects every console line while it lives, colours off.
class ConsoleCapture {
  public:
    ConsoleCapture() {
        console_testing::reset_color_switch();
        set_colors_enabled(false);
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

  private:
    mutable std::mutex lock_;
    std::string text_;
};

}  // namespace vt::test
