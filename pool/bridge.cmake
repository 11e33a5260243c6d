# The bridge client: JSON-RPC client, getwork loop and share submitters (pool_bridge).

find_package(nlohmann_json REQUIRED)
if(NOT TARGET PkgConfig::VT_POOL_GNUTLS)
    pkg_check_modules(VT_POOL_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
    vt_bcrypt_from_bcrypt_dll(PkgConfig::VT_POOL_GNUTLS)
endif()

# The public key that signed bridge jobs must verify with. The default is a placeholder whose private
# half was never kept, so that no signed job verifies until the build names VeskPool's key.
set(VT_VESKPOOL_JOB_KEY "105a242a968d6175fd021971d96e48046bb1c19d3bf2238f5152db6a61e78940" CACHE STRING
    "VeskPool job key: Ed25519 public key, 64 lower-case hexadecimal digits")
if(NOT VT_VESKPOOL_JOB_KEY MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "VT_VESKPOOL_JOB_KEY must be 64 lower-case hexadecimal digits")
endif()
string(LENGTH "${VT_VESKPOOL_JOB_KEY}" vt_job_key_length)
if(NOT vt_job_key_length EQUAL 64)
    message(FATAL_ERROR "VT_VESKPOOL_JOB_KEY must be 64 lower-case hexadecimal digits")
endif()

if(TARGET core AND TARGET console)
    add_library(pool_bridge
        ${CMAKE_CURRENT_LIST_DIR}/bridge_client.cpp
        ${CMAKE_CURRENT_LIST_DIR}/bridge_getwork.cpp
        ${CMAKE_CURRENT_LIST_DIR}/bridge_submit.cpp
    )
    target_include_directories(pool_bridge PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(pool_bridge PUBLIC pool core console run_state platform
        nlohmann_json::nlohmann_json PkgConfig::VT_POOL_GNUTLS)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/bridge_getwork.cpp PROPERTIES
        COMPILE_DEFINITIONS "VT_VESKPOOL_JOB_KEY=\"${VT_VESKPOOL_JOB_KEY}\"")
endif()
