include(GoogleTest)

# vt_test_environment(OUT K=V ...): a test's environment for the system built for. Linux finds the driver
# stand-in on LD_LIBRARY_PATH; Windows on PATH, which Wine starts with WINEPATH. An empty value hides it.
function(vt_test_environment out)
    set(environment "")
    foreach(entry ${ARGN})
        if(WIN32 AND entry MATCHES "^LD_LIBRARY_PATH=(.*)$")
            if(NOT CMAKE_MATCH_1 STREQUAL "")
                list(APPEND environment "WINEPATH=Z:${CMAKE_MATCH_1}")
            endif()
        else()
            list(APPEND environment "${entry}")
        endif()
    endforeach()
    set(${out} "${environment}" PARENT_SCOPE)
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
