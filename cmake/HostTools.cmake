# A cross-build runs its build-step tools (the kernel image checker, the vector generator) on the build
# machine: a native build of just those tools from the same source, made as part of the cross-build.
# vt_build_tool(OUT name) gives the command (and the dependency) for a tool in either kind of build.
include(ExternalProject)

set(VT_HOST_TOOLS_DIR ${CMAKE_BINARY_DIR}/host-tools)
set(vt_host_tools check_images engine_make_vectors)
set(vt_host_tool_files "")
foreach(tool ${vt_host_tools})
    list(APPEND vt_host_tool_files ${VT_HOST_TOOLS_DIR}/${tool})
endforeach()
# The host's own compilers and packages: nothing of the cross toolchain is passed on.
ExternalProject_Add(vt_host_tools
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${VT_HOST_TOOLS_DIR}
    CMAKE_COMMAND env -u PKG_CONFIG_LIBDIR -u CMAKE_TOOLCHAIN_FILE ${CMAKE_COMMAND}
    CMAKE_ARGS -DVT_HOST_TOOLS_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${VT_HOST_TOOLS_DIR} --target ${vt_host_tools}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${vt_host_tool_files}
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
