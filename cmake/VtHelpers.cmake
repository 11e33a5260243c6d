include(GoogleTest)

# vt_test_environment(OUT K=V ...): a test's environment for the system built for. Linux finds the driver
# stand-in on LD_LIBRARY_PATH, and an empty value hides it. Under Wine the stand-in is installed in the
# prefix's system folder (testing/softgpu), and an empty LD_LIBRARY_PATH becomes a process that Wine
# gives no driver libraries (WINEDLLOVERRIDES, which only this process and its children read).
function(vt_test_environment out)
    set(environment "")
    foreach(entry ${ARGN})
        if(WIN32 AND entry MATCHES "^LD_LIBRARY_PATH=(.*)$")
            if("${CMAKE_MATCH_1}" STREQUAL "")
                list(APPEND environment "WINEDLLOVERRIDES=nvcuda,nvml=")
            endif()
        else()
            list(APPEND environment "${entry}")
        endif()
    endforeach()
    set(${out} "${environment}" PARENT_SCOPE)
endfunction()

# vt_bcrypt_from_bcrypt_dll(TARGET ...): mingw-w64's ncrypt import library also carries the BCrypt
# functions (ncrypt.dll forwards them), so whichever of ncrypt and bcrypt comes first on a link line
# gives them, and CMake orders the system libraries as it sees fit; Windows documents them in
# bcrypt.dll. A copy of that import library without them takes the place of every ncrypt in the link
# interfaces of these (imported) targets.
function(vt_bcrypt_from_bcrypt_dll)
    if(NOT WIN32)
        return()
    endif()
    find_library(VT_MINGW_NCRYPT ncrypt REQUIRED)
    set(filtered ${CMAKE_BINARY_DIR}/ncrypt-only/libncrypt.a)
    if(NOT EXISTS ${filtered} OR ${VT_MINGW_NCRYPT} IS_NEWER_THAN ${filtered})
        execute_process(COMMAND ${CMAKE_NM} -A ${VT_MINGW_NCRYPT} OUTPUT_VARIABLE symbols
                        COMMAND_ERROR_IS_FATAL ANY)
        # "archive:member.o:address T name", one member per imported function.
        string(REGEX MATCHALL "[^:\n]+\\.o:[0-9a-f]+ T BCrypt" lines "${symbols}")
        list(TRANSFORM lines REPLACE ":.*" "")
        list(REMOVE_DUPLICATES lines)
        if(NOT lines)
            message(FATAL_ERROR "no BCrypt function found in ${VT_MINGW_NCRYPT}")
        endif()
        file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/ncrypt-only)
        file(COPY_FILE ${VT_MINGW_NCRYPT} ${filtered}.tmp)
        execute_process(COMMAND ${CMAKE_AR} d ${filtered}.tmp ${lines} COMMAND_ERROR_IS_FATAL ANY)
        file(RENAME ${filtered}.tmp ${filtered})
    endif()
    foreach(target ${ARGN})
        get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
        if(libs)
            list(TRANSFORM libs REPLACE "^(.*/lib|-l)?ncrypt(\\.a)?$" "${filtered}")
            set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${libs}")
        endif()
    endforeach()
endfunction()

# vt_add_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [ENVIRONMENT K=V ...])
# One GoogleTest program; its cases are registered one by one with ctest.
function(vt_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
    set(props "")
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
    endif()
    vt_test_environment(environment ${T_ENVIRONMENT})
    if(environment)
        # The test properties lose every entry after the first on this CMake; running the program
        # through env carries them all, for discovery and for the runs.
        set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR env ${environment}
                     ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# vt_add_bench(NAME SOURCES ... LIBS ...)
function(vt_add_bench name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark_main Threads::Threads)
endfunction()

# vt_build_tool(OUT name): the command that runs the build-step tool `name` on the build machine, usable
# as COMMAND and DEPENDS of add_custom_command: the target itself, or in a cross-build its native build.
function(vt_build_tool out name)
    if(CMAKE_CROSSCOMPILING)
        set(${out} ${VT_HOST_TOOLS_DIR}/${name} PARENT_SCOPE)
    else()
        set(${out} ${name} PARENT_SCOPE)
    endif()
endfunction()
