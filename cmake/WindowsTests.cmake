# The programs and tests of a Windows cross-build run under Wine (cmake/wine-run), in a Wine prefix of
# the build folder's own, VT_WINEPREFIX.
if(WIN32 AND CMAKE_HOST_UNIX AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(VT_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/wine-run ${VT_WINEPREFIX})
endif()

# The program's own checks under Wine, driven from the build machine (cmake/windows-program-checks):
# its import table, the command line, the self-test on two emulated GPUs, a mining run against the
# test pool ended by an interrupt, and which driver libraries it loads when others lie beside it and in
# the current folder. Called once every target exists.
function(vt_add_windows_program_checks)
    if(NOT (WIN32 AND CMAKE_HOST_UNIX AND TARGET vesk-talon-y7 AND TARGET softgpu AND TARGET y7pool_serve
            AND TARGET planted_dll))
        return()
    endif()
    find_program(VT_MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
    get_property(softgpu_dir GLOBAL PROPERTY SOFTGPU_LIB_DIR)
    set(env
        VT_WINE_RUN=${CMAKE_SOURCE_DIR}/cmake/wine-run
        VT_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
        VT_PROGRAM=$<TARGET_FILE:vesk-talon-y7>
        VT_SOFTGPU_DIR=${softgpu_dir}
        VT_POOL_SERVER=$<TARGET_FILE:y7pool_serve>
        VT_VECTORS=${CMAKE_SOURCE_DIR}/tests/integration/data/builtin_head.txt
        VT_OBJDUMP=${VT_MINGW_OBJDUMP}
        VT_PLANTED_DLL=$<TARGET_FILE:planted_dll>
        VT_PLANTED_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-planted)
    foreach(check static cli selftest mining planted)
        add_test(NAME windows_program_${check}
                 COMMAND env ${env} ${CMAKE_SOURCE_DIR}/cmake/windows-program-checks ${check})
    endforeach()
    set_tests_properties(windows_program_mining windows_program_planted PROPERTIES TIMEOUT 300)
endfunction()
