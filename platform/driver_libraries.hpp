#pragma once
// The NVIDIA driver's libraries by their names on this system, found by the normal library search.

namespace vt {

#ifdef _WIN32
inline constexpr const char* kDriverLibrary = "nvcuda.dll";
// NVML: the search first, then where older drivers installed it.
inline constexpr const char* kNvmlLibraries[] = {"nvml.dll",
                                                 "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvml.dll"};
#else
inline constexpr const char* kDriverLibrary = "libcuda.so.1";
inline constexpr const char* kNvmlLibraries[] = {"libnvidia-ml.so.1"};
#endif

}  // namespace vt
