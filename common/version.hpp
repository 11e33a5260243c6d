#pragma once
// The program version. The build defines it from the project's version (target program_version).

#include <string_view>

#ifndef VT_PROGRAM_VERSION
#error "VT_PROGRAM_VERSION must be defined by the build (link the target program_version)"
#endif

namespace vt {

inline constexpr std::string_view program_version = VT_PROGRAM_VERSION;

}  // namespace vt
