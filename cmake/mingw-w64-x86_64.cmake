# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model) against the static
# dependency prefix of scripts/build-mingw-prefix, given as VT_MINGW_PREFIX (cache or environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT VT_MINGW_PREFIX)
    set(VT_MINGW_PREFIX "$ENV{VT_MINGW_PREFIX}")
endif()
if(NOT VT_MINGW_PREFIX OR NOT EXISTS "${VT_MINGW_PREFIX}/.complete")
    message(FATAL_ERROR "VT_MINGW_PREFIX must name a complete prefix of scripts/build-mingw-prefix")
endif()
set(VT_MINGW_PREFIX "${VT_MINGW_PREFIX}" CACHE PATH "static x86_64-w64-mingw32 dependency prefix")
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VT_MINGW_PREFIX)

set(vt_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${vt_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vt_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${vt_triplet}-windres)
find_program(CMAKE_AR ${vt_triplet}-gcc-ar-posix REQUIRED)
find_program(CMAKE_RANLIB ${vt_triplet}-gcc-ranlib-posix REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${vt_triplet} ${VT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config: the prefix's files only, and static link lines (with their private libraries).
set(ENV{PKG_CONFIG_LIBDIR} "${VT_MINGW_PREFIX}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
set(PKG_CONFIG_ARGN --static CACHE STRING "arguments for pkg-config")

# Windows 10 API level (Asio and the platform layer); the header-only libraries live in the prefix.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${VT_MINGW_PREFIX}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${VT_MINGW_PREFIX}/include)
# No libstdc++, libgcc or winpthread DLL beside the programs and the driver stand-in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
