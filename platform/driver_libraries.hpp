#pragma once
// The NVIDIA driver's libraries, loaded from where the driver installs them. On Windows that is the
// system folder (NVML also the NVSMI folder of older drivers), by full path, with the libraries they
// depend on from the system folder too: never the program's folder or the current folder, where
// anyone could leave a library of that name. Elsewhere the loader's normal search.

#include "platform/dynlib.hpp"

namespace vt {

// The CUDA driver library, or null. Loaded once and kept; a second call gives the same library.
LibraryHandle open_driver_library();
// NVML, or null; as open_driver_library.
LibraryHandle open_nvml_library();

}  // namespace vt
