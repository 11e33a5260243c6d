// The stand-in as the program finds it: where the driver installs its libraries (the Wine prefix's
// system folder), or through LD_LIBRARY_PATH on Linux; NVML readings derived from the devices, with an
// unreadable limit and a device NVML does not know.

#include <gtest/gtest.h>

#include "gpu_host/driver_api.h"
#include "platform/driver_libraries.hpp"
#include "platform/dynlib.hpp"
#include "platform/os.hpp"

namespace {

// The stand-in reads these at nvmlInit_v2.
void set_devices() {
    vt::env_set("SOFTGPU_DEVICES", "86:1,89:2,120:4");
    vt::env_set("SOFTGPU_NVML_NO_LIMIT", "1");
    vt::env_set("SOFTGPU_NVML_UNKNOWN", "2");
}

template <typename F>
F sym(void* lib, const char* name) {
    return reinterpret_cast<F>(vt::library_symbol(lib, name));
}

TEST(SoftgpuLibraries, AreFoundWhereTheProgramLooks) {
    void* cuda = vt::open_driver_library();
    ASSERT_NE(cuda, nullptr);
    EXPECT_NE(vt::library_symbol(cuda, "softgpu_call_count"), nullptr) << "not the stand-in";
    for (const char* e : {"cuInit", "cuDevicePrimaryCtxSetFlags_v2", "cuModuleGetGlobal_v2", "cuMemAlloc_v2",
                          "cuMemFree_v2", "cuMemcpyDtoH_v2", "cuMemcpyHtoDAsync_v2", "cuMemcpyDtoHAsync_v2",
                          "cuMemcpyDtoDAsync_v2", "cuStreamDestroy_v2", "cuEventDestroy_v2"})
        EXPECT_NE(vt::library_symbol(cuda, e), nullptr) << e;
    void* nvml = vt::open_nvml_library();
    ASSERT_NE(nvml, nullptr);
    EXPECT_NE(vt::library_symbol(nvml, "nvmlInit_v2"), nullptr);
}

TEST(SoftgpuNvml, ReadingsFollowTheDevices) {
    set_devices();
    void* lib = vt::open_nvml_library();
    ASSERT_NE(lib, nullptr);
    auto by_pci = sym<PFN_nvmlDeviceGetHandleByPciBusId>(lib, "nvmlDeviceGetHandleByPciBusId_v2");
    auto power = sym<PFN_nvmlDeviceGetPowerUsage>(lib, "nvmlDeviceGetPowerUsage");
    auto limit = sym<PFN_nvmlDeviceGetEnforcedPowerLimit>(lib, "nvmlDeviceGetEnforcedPowerLimit");
    auto clock = sym<PFN_nvmlDeviceGetClockInfo>(lib, "nvmlDeviceGetClockInfo");
    nvmlDevice_t d = nullptr;
    EXPECT_EQ(by_pci("0000:01:00.0", &d), 1) << "before nvmlInit_v2";
    ASSERT_EQ(NVML_SUCCESS, sym<PFN_nvmlInit>(lib, "nvmlInit_v2")());

    ASSERT_EQ(NVML_SUCCESS, by_pci("0000:01:00.0", &d));
    unsigned mw = 0, lim = 0, mhz = 0;
    ASSERT_EQ(NVML_SUCCESS, power(d, &mw));
    ASSERT_EQ(NVML_SUCCESS, limit(d, &lim));
    ASSERT_EQ(NVML_SUCCESS, clock(d, NVML_CLOCK_SM, &mhz));
    EXPECT_EQ(lim, 125000u);  // 100 W + 25 W per SM
    EXPECT_EQ(mw, 75000u);
    EXPECT_EQ(mhz, 1710u);

    ASSERT_EQ(NVML_SUCCESS, by_pci("00000000:02:00.0", &d)) << "the 8-digit domain form";
    EXPECT_EQ(power(d, &mw), NVML_SUCCESS);
    EXPECT_EQ(limit(d, &lim), NVML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(by_pci("0000:03:00.0", &d), NVML_ERROR_NOT_FOUND);
    EXPECT_EQ(by_pci("0000:09:00.0", &d), NVML_ERROR_NOT_FOUND);
}

}  // namespace
