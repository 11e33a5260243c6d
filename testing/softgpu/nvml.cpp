// libnvidia-ml.so.1 of the driver stand-in: the five NVML calls of the power and clock reading, over
// the devices of SOFTGPU_DEVICES (looked up by the PCI bus id the driver stand-in reports).

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu_host/driver_api.h"
#include "testing/softgpu/config.hpp"

#ifdef _WIN32
#define SOFTGPU_EXPORT extern "C" __declspec(dllexport)
#else
#define SOFTGPU_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace softgpu {
namespace {

constexpr int NVML_ERROR_UNINITIALIZED = 1;
constexpr int NVML_ERROR_INVALID_ARGUMENT = 2;

enum NvmlEntry : int { N_init, N_by_pci, N_power, N_limit, N_clock };

struct NvmlDevice {
    DeviceSpec spec;
    int ordinal;
    bool limit_readable;
};

struct Nvml {
    Faults faults{{"nvmlInit_v2", "nvmlDeviceGetHandleByPciBusId_v2", "nvmlDeviceGetPowerUsage",
                   "nvmlDeviceGetEnforcedPowerLimit", "nvmlDeviceGetClockInfo"}};
    std::atomic<bool> initialised{false};
    std::once_flag once;
    std::vector<std::unique_ptr<NvmlDevice>> devices;  // those NVML knows
};

Nvml& nvml() {
    static Nvml* n = new Nvml;
    return *n;
}

// Reads "domain:bus:device.function" (any domain width) or "bus:device.function"; the stand-in's
// devices sit at bus ordinal + 1, device 0, function 0.
int ordinal_of_bus_id(const char* text) {
    std::vector<std::string> parts(1);
    for (const char* p = text; *p; ++p) {
        if (*p == ':') {
            parts.emplace_back();
        } else {
            parts.back() += *p;
        }
    }
    if (parts.size() < 2 || parts.size() > 3)
        return -1;
    const std::string& bus = parts[parts.size() - 2];
    if (bus.empty() || bus.size() > 2)
        return -1;
    for (char c : bus)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return -1;
    if (parts.back() != "00.0")
        return -1;
    return static_cast<int>(std::strtol(bus.c_str(), nullptr, 16)) - 1;
}

NvmlDevice* handle(nvmlDevice_t d) {
    for (auto& x : nvml().devices)
        if (reinterpret_cast<nvmlDevice_t>(x.get()) == d)
            return x.get();
    return nullptr;
}

// Power figures derived from the device: limit 100 W + 25 W per multiprocessor, draw 60 % of it.
unsigned limit_mw(const DeviceSpec& s) {
    return 100000u + 25000u * static_cast<unsigned>(s.sms);
}
unsigned clock_mhz(const DeviceSpec& s) {
    return s.arch >= 120 ? 2610 : s.arch >= 89 ? 2520 : 1710;
}

}  // namespace
}  // namespace softgpu

using namespace softgpu;

#define ENTER(e)                                             \
    if (int injected_ = nvml().faults.on_call(softgpu::e)) { \
        return injected_;                                    \
    }
#define NEED_INIT()                 \
    if (!nvml().initialised.load()) \
    return NVML_ERROR_UNINITIALIZED

SOFTGPU_EXPORT nvmlReturn_t nvmlInit_v2(void) {
    ENTER(N_init);
    Nvml& n = nvml();
    std::call_once(n.once, [&] {
        const auto unknown = ordinals_from_env("SOFTGPU_NVML_UNKNOWN");
        const auto no_limit = ordinals_from_env("SOFTGPU_NVML_NO_LIMIT");
        const auto specs = devices_from_env();
        for (size_t i = 0; i < specs.size(); ++i) {
            const int ord = static_cast<int>(i);
            if (contains(unknown, ord))
                continue;
            n.devices.push_back(
                std::make_unique<NvmlDevice>(NvmlDevice{specs[i], ord, !contains(no_limit, ord)}));
        }
        n.initialised.store(true);
    });
    return NVML_SUCCESS;
}

SOFTGPU_EXPORT nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char* bus_id, nvmlDevice_t* device) {
    ENTER(N_by_pci);
    NEED_INIT();
    if (bus_id == nullptr || device == nullptr)
        return NVML_ERROR_INVALID_ARGUMENT;
    const int ord = ordinal_of_bus_id(bus_id);
    for (auto& d : nvml().devices) {
        if (d->ordinal == ord) {
            *device = reinterpret_cast<nvmlDevice_t>(d.get());
            return NVML_SUCCESS;
        }
    }
    return NVML_ERROR_NOT_FOUND;
}

SOFTGPU_EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* milliwatts) {
    ENTER(N_power);
    NEED_INIT();
    NvmlDevice* d = handle(device);
    if (d == nullptr || milliwatts == nullptr)
        return NVML_ERROR_INVALID_ARGUMENT;
    *milliwatts = limit_mw(d->spec) / 10 * 6;
    return NVML_SUCCESS;
}

SOFTGPU_EXPORT nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int* milliwatts) {
    ENTER(N_limit);
    NEED_INIT();
    NvmlDevice* d = handle(device);
    if (d == nullptr || milliwatts == nullptr)
        return NVML_ERROR_INVALID_ARGUMENT;
    if (!d->limit_readable)
        return NVML_ERROR_NOT_SUPPORTED;
    *milliwatts = limit_mw(d->spec);
    return NVML_SUCCESS;
}

SOFTGPU_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, int type, unsigned int* mhz) {
    ENTER(N_clock);
    NEED_INIT();
    NvmlDevice* d = handle(device);
    if (d == nullptr || mhz == nullptr || type < 0 || type > 3)
        return NVML_ERROR_INVALID_ARGUMENT;
    *mhz = type == NVML_CLOCK_SM || type == 0 ? clock_mhz(d->spec) : 9501;
    return NVML_SUCCESS;
}
