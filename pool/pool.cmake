# Pool connectivity: wire protocol and pinned verifier (pool_proto, shared with the QUIC transport),
# then the website client, the dev fee and the session context (pool).

find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
if(NOT TARGET PkgConfig::VT_POOL_GNUTLS)
    pkg_check_modules(VT_POOL_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
    vt_bcrypt_from_bcrypt_dll(PkgConfig::VT_POOL_GNUTLS)
endif()
vt_bcrypt_from_bcrypt_dll(CURL::libcurl)

# Build settings of the maker's deployment. The defaults are placeholders: with the dev-address
# placeholder the program refuses to mine until --dev-address names the fee's payout address.
set(VT_POOL_SITE "https://pool.invalid" CACHE STRING
    "built-in pool website (HTTPS), used when neither --pool-site nor --pool-cert-sha256 and --token are given")
set(VT_DEV_ADDRESS "REPLACE_WITH_DEV_ADDRESS" CACHE STRING
    "built-in dev-fee payout address (stored masked in the program)")
foreach(setting VT_POOL_SITE VT_DEV_ADDRESS)
    if(${setting} MATCHES "[\"\\]")
        message(FATAL_ERROR "${setting} must not contain quotes or backslashes")
    endif()
endforeach()

# VT_FUZZ: instrument the message reader for libFuzzer and build tests/pool/fuzz_frame_reader. With
# clang: -fsanitize=fuzzer. With GCC (clang 14 cannot compile this C++23 code against libstdc++ 12):
# GCC's trace-pc/trace-cmp coverage and the libFuzzer runtime of libclang-rt, found through clang or
# given as VT_LIBFUZZER_RUNTIME.
option(VT_FUZZ "build the libFuzzer targets" OFF)
if(VT_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    if(NOT VT_LIBFUZZER_RUNTIME)
        execute_process(COMMAND clang --print-file-name=libclang_rt.fuzzer-x86_64.a
            OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        set(VT_LIBFUZZER_RUNTIME "${found}" CACHE FILEPATH "libclang_rt.fuzzer archive for GCC fuzz builds")
    endif()
    if(NOT EXISTS "${VT_LIBFUZZER_RUNTIME}")
        message(FATAL_ERROR "VT_FUZZ: libFuzzer runtime not found (install libclang-rt-14-dev or set VT_LIBFUZZER_RUNTIME)")
    endif()
endif()

add_library(pool_proto
    ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pinned.cpp
)
target_include_directories(pool_proto PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(pool_proto PUBLIC platform PkgConfig::VT_POOL_GNUTLS)
# The same sources instrumented for coverage, linked only by the fuzz target, so that every other
# program of a fuzz build links as usual.
if(VT_FUZZ)
    add_library(pool_proto_fuzz STATIC
        ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pinned.cpp
    )
    target_include_directories(pool_proto_fuzz PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(pool_proto_fuzz PUBLIC platform PkgConfig::VT_POOL_GNUTLS)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        target_compile_options(pool_proto_fuzz PRIVATE -fsanitize=fuzzer-no-link)
    else()
        target_compile_options(pool_proto_fuzz PRIVATE -fsanitize-coverage=trace-pc,trace-cmp)
    endif()
endif()

add_library(pool
    ${CMAKE_CURRENT_LIST_DIR}/http.cpp
    ${CMAKE_CURRENT_LIST_DIR}/website.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devfee.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_context.cpp
)
target_include_directories(pool PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(pool PUBLIC pool_proto core platform run_state nlohmann_json::nlohmann_json CURL::libcurl)
if(TARGET console)
    target_link_libraries(pool PUBLIC console)
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/website.cpp PROPERTIES
    COMPILE_DEFINITIONS "VT_POOL_SITE=\"${VT_POOL_SITE}\"")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/devfee.cpp PROPERTIES
    COMPILE_DEFINITIONS "VT_DEV_ADDRESS=\"${VT_DEV_ADDRESS}\"")
