#include "platform/driver_libraries.hpp"

namespace vt {

LibraryHandle open_driver_library() {
    return library_open("libcuda.so.1");
}

LibraryHandle open_nvml_library() {
    return library_open("libnvidia-ml.so.1");
}

}  // namespace vt
