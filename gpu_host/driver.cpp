// Driver and NVML loading, device queries, primary contexts and the module cache.

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "gpu_host/host_internal.hpp"
#include "platform/driver_libraries.hpp"
#include "platform/dynlib.hpp"
#include "platform/os.hpp"

namespace vt::gpu_host {
namespace {

int driver_status = 0;
std::once_flag driver_once;

int nvml_state = 0;
std::once_flag nvml_once;
PFN_nvmlDeviceGetHandleByPciBusId p_nvmlDeviceGetHandleByPciBusId;
PFN_nvmlDeviceGetPowerUsage p_nvmlDeviceGetPowerUsage;
PFN_nvmlDeviceGetEnforcedPowerLimit p_nvmlDeviceGetEnforcedPowerLimit;
PFN_nvmlDeviceGetClockInfo p_nvmlDeviceGetClockInfo;

struct ModuleCacheEntry {
    uint32_t device;
    const void* image;
    CUmodule module;
};

// One lock over both tables; held across the driver calls that fill them so that a device is retained
// and an image loaded exactly once.
std::mutex gpu_host_lock;
CUcontext primary_contexts[kMaxDevices];
ModuleCacheEntry module_cache[kModuleCacheSize];
size_t module_cache_count = 0;

std::atomic<const void*> mining_images[2];

template <typename Fn>
bool resolve(LibraryHandle lib, Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(library_symbol(lib, name));
    return slot != nullptr;
}

void load_driver() {
    LibraryHandle lib = open_driver_library();
    if (!lib) {
        driver_status = CUDA_ERROR_NO_DEVICE;
        return;
    }
    // Every pointer found is kept, so the error-text entry serves even when another one is missing.
    bool all = true;
    all &= resolve(lib, p_cuInit, "cuInit");
    all &= resolve(lib, p_cuDeviceGetCount, "cuDeviceGetCount");
    all &= resolve(lib, p_cuDeviceGet, "cuDeviceGet");
    all &= resolve(lib, p_cuDeviceGetName, "cuDeviceGetName");
    all &= resolve(lib, p_cuDeviceGetAttribute, "cuDeviceGetAttribute");
    all &= resolve(lib, p_cuDeviceGetPCIBusId, "cuDeviceGetPCIBusId");
    all &= resolve(lib, p_cuDevicePrimaryCtxRetain, "cuDevicePrimaryCtxRetain");
    all &= resolve(lib, p_cuDevicePrimaryCtxSetFlags, "cuDevicePrimaryCtxSetFlags_v2");
    all &= resolve(lib, p_cuCtxSetCurrent, "cuCtxSetCurrent");
    all &= resolve(lib, p_cuGetErrorString, "cuGetErrorString");
    all &= resolve(lib, p_cuModuleLoadData, "cuModuleLoadData");
    all &= resolve(lib, p_cuModuleGetFunction, "cuModuleGetFunction");
    all &= resolve(lib, p_cuModuleGetGlobal, "cuModuleGetGlobal_v2");
    all &= resolve(lib, p_cuLaunchKernel, "cuLaunchKernel");
    all &= resolve(lib, p_cuMemAlloc, "cuMemAlloc_v2");
    all &= resolve(lib, p_cuMemFree, "cuMemFree_v2");
    all &= resolve(lib, p_cuMemHostAlloc, "cuMemHostAlloc");
    all &= resolve(lib, p_cuMemFreeHost, "cuMemFreeHost");
    all &= resolve(lib, p_cuMemcpyDtoH, "cuMemcpyDtoH_v2");
    all &= resolve(lib, p_cuMemcpyHtoDAsync, "cuMemcpyHtoDAsync_v2");
    all &= resolve(lib, p_cuMemcpyDtoHAsync, "cuMemcpyDtoHAsync_v2");
    all &= resolve(lib, p_cuMemcpyDtoDAsync, "cuMemcpyDtoDAsync_v2");
    all &= resolve(lib, p_cuMemsetD32Async, "cuMemsetD32Async");
    all &= resolve(lib, p_cuStreamCreate, "cuStreamCreate");
    all &= resolve(lib, p_cuStreamSynchronize, "cuStreamSynchronize");
    all &= resolve(lib, p_cuStreamDestroy, "cuStreamDestroy_v2");
    all &= resolve(lib, p_cuEventCreate, "cuEventCreate");
    all &= resolve(lib, p_cuEventRecord, "cuEventRecord");
    all &= resolve(lib, p_cuEventSynchronize, "cuEventSynchronize");
    all &= resolve(lib, p_cuEventElapsedTime, "cuEventElapsedTime");
    all &= resolve(lib, p_cuEventDestroy, "cuEventDestroy_v2");
    driver_status = all ? p_cuInit(0) : CUDA_ERROR_NO_DEVICE;
}

void load_nvml() {
    LibraryHandle lib = open_nvml_library();
    PFN_nvmlInit p_nvmlInit = nullptr;
    bool all = lib != nullptr;
    all = all && resolve(lib, p_nvmlInit, "nvmlInit_v2");
    all = all && resolve(lib, p_nvmlDeviceGetHandleByPciBusId, "nvmlDeviceGetHandleByPciBusId_v2");
    all = all && resolve(lib, p_nvmlDeviceGetPowerUsage, "nvmlDeviceGetPowerUsage");
    all = all && resolve(lib, p_nvmlDeviceGetEnforcedPowerLimit, "nvmlDeviceGetEnforcedPowerLimit");
    all = all && resolve(lib, p_nvmlDeviceGetClockInfo, "nvmlDeviceGetClockInfo");
    nvml_state = all && p_nvmlInit() == NVML_SUCCESS ? 1 : -1;
}

// The driver's handle of a served ordinal.
int device_handle(uint32_t device, CUdevice* dev) {
    if (int st = ensure_driver())
        return st;
    if (device >= kMaxDevices)
        return CUDA_ERROR_INVALID_DEVICE;
    return p_cuDeviceGet(dev, static_cast<int>(device));
}

int device_attribute(uint32_t device, int attribute, int* value) {
    CUdevice dev = 0;
    if (int st = device_handle(device, &dev))
        return st;
    return p_cuDeviceGetAttribute(value, attribute, dev);
}

}  // namespace

int ensure_driver() {
    std::call_once(driver_once, load_driver);
    return driver_status;
}

int use_device(uint32_t device) {
    if (int st = ensure_driver())
        return st;
    if (device >= kMaxDevices)
        return CUDA_ERROR_INVALID_DEVICE;
    CUcontext ctx = nullptr;
    {
        std::lock_guard lock(gpu_host_lock);
        if (!primary_contexts[device]) {
            CUdevice dev = 0;
            if (int rc = p_cuDeviceGet(&dev, static_cast<int>(device)))
                return rc;
            // Read at the device's first use, so that a setting made during start-up applies. A primary
            // context already active with other flags refuses them; it keeps what it has.
            if (!env_present(kSpinVariable))
                (void)p_cuDevicePrimaryCtxSetFlags(dev, CU_CTX_SCHED_BLOCKING_SYNC);
            CUcontext retained = nullptr;
            if (int rc = p_cuDevicePrimaryCtxRetain(&retained, dev))
                return rc;
            primary_contexts[device] = retained;
        }
        ctx = primary_contexts[device];
    }
    return p_cuCtxSetCurrent(ctx);
}

int load_module_cached(uint32_t device, const void* image, CUmodule* module) {
    std::lock_guard lock(gpu_host_lock);
    for (size_t i = 0; i < module_cache_count; ++i) {
        if (module_cache[i].device == device && module_cache[i].image == image) {
            *module = module_cache[i].module;
            return 0;
        }
    }
    if (module_cache_count == kModuleCacheSize)
        return CUDA_ERROR_INVALID_DEVICE;
    CUmodule loaded = nullptr;
    if (int rc = p_cuModuleLoadData(&loaded, image))
        return rc;
    module_cache[module_cache_count++] = ModuleCacheEntry{device, image, loaded};
    *module = loaded;
    return 0;
}

const void* mining_image(uint32_t family) {
    return family < 2 ? mining_images[family].load(std::memory_order_acquire) : nullptr;
}

int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int fail_step(char* error_text, const char* step, int code) {
    std::snprintf(error_text, kErrorTextSize, "%s: %s", step, driver_error_text(code));
    return code != 0 ? code : -1;
}

}  // namespace vt::gpu_host

using namespace vt::gpu_host;

extern "C" {

const char* driver_error_text(int code) {
    return boundary<const char*>("unknown CUDA driver error", [&]() -> const char* {
        const int status = ensure_driver();
        if (!p_cuGetErrorString) {
            if (code == CUDA_ERROR_NO_DEVICE && status == CUDA_ERROR_NO_DEVICE)
                return "NVIDIA driver not found";
            return "unknown CUDA driver error";
        }
        const char* text = nullptr;
        if (p_cuGetErrorString(code, &text) != CUDA_SUCCESS || !text)
            return "unknown CUDA driver error";
        return text;
    });
}

int mvn_device_count(int32_t* count) {
    return boundary(-1, [&] {
        if (!count)
            return -1;
        *count = 0;
        if (int st = ensure_driver())
            return st;
        int n = 0;
        if (int rc = p_cuDeviceGetCount(&n))
            return rc;
        *count = n;
        return 0;
    });
}

int mvn_device_cc(uint32_t device, int32_t* cc) {
    return boundary(-1, [&] {
        if (!cc)
            return -1;
        int major = 0;
        int minor = 0;
        if (int rc = device_attribute(device, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, &major))
            return rc;
        if (int rc = device_attribute(device, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, &minor))
            return rc;
        *cc = major * 10 + minor;
        return 0;
    });
}

int mvn_device_describe(uint32_t device, char* buf, int32_t len) {
    return boundary(-1, [&] {
        CUdevice dev = 0;
        if (int st = device_handle(device, &dev))
            return st;
        char name[256] = {};
        int sm = 0;
        int major = 0;
        int minor = 0;
        if (int rc = p_cuDeviceGetName(name, 255, dev))
            return rc;
        if (int rc = p_cuDeviceGetAttribute(&sm, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, dev))
            return rc;
        if (int rc = p_cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev))
            return rc;
        if (int rc = p_cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev))
            return rc;
        write_text(buf, len, "%s (%d SM, cc %d.%d)", name, sm, major, minor);
        return 0;
    });
}

int mvn_device_pci_bus_id(uint32_t device, char* buf, int32_t len) {
    return boundary(-1, [&] {
        if (!buf || len < 1)
            return -1;
        CUdevice dev = 0;
        if (int st = device_handle(device, &dev))
            return st;
        return p_cuDeviceGetPCIBusId(buf, len, dev);
    });
}

int mvn_device_sm_count(uint32_t device, int32_t* sm_count) {
    return boundary(-1, [&] {
        if (!sm_count)
            return -1;
        int sm = 0;
        if (int rc = device_attribute(device, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, &sm))
            return rc;
        *sm_count = sm;
        return 0;
    });
}

int mvn_nvml_read(uint32_t device, uint32_t* power_mw, uint32_t* limit_mw, uint32_t* sm_clock_mhz) {
    return boundary(-1, [&] {
        std::call_once(nvml_once, load_nvml);
        if (nvml_state < 0 || !power_mw || !limit_mw || !sm_clock_mhz)
            return -1;
        CUdevice dev = 0;
        if (device_handle(device, &dev) != 0)
            return -1;
        char bus_id[64] = {};
        if (p_cuDeviceGetPCIBusId(bus_id, sizeof bus_id, dev) != CUDA_SUCCESS)
            return -1;
        nvmlDevice_t handle = nullptr;
        if (p_nvmlDeviceGetHandleByPciBusId(bus_id, &handle) != NVML_SUCCESS)
            return -1;
        unsigned int power = 0;
        if (p_nvmlDeviceGetPowerUsage(handle, &power) != NVML_SUCCESS)
            return -1;
        unsigned int limit = 0;
        if (p_nvmlDeviceGetEnforcedPowerLimit(handle, &limit) != NVML_SUCCESS)
            limit = 0;
        unsigned int clock = 0;
        if (p_nvmlDeviceGetClockInfo(handle, NVML_CLOCK_SM, &clock) != NVML_SUCCESS)
            clock = 0;
        *power_mw = power;
        *limit_mw = limit;
        *sm_clock_mhz = clock;
        return 0;
    });
}

int mvn_max_threads(void) {
    return 256;
}

void mvn_register_images(const void* energy, const void* compact) {
    mining_images[0].store(energy, std::memory_order_release);
    mining_images[1].store(compact, std::memory_order_release);
}

}  // extern "C"
