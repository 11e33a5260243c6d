# The program vesk-talon-y7: start-up, validation children, run loop and shutdown.
# Everything but the sequence itself, for the unit tests.
add_library(program_parts STATIC
    ${CMAKE_CURRENT_LIST_DIR}/validation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup_pool.cpp
)
target_include_directories(program_parts PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(program_parts PUBLIC cli console run_state core engine gpu_host pool platform)
# The pool thread exists only in builds with the QUIC transport.
if(TARGET pool_session)
    target_link_libraries(program_parts PUBLIC pool_session)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/startup_pool.cpp PROPERTIES
        COMPILE_DEFINITIONS VT_HAVE_POOL_THREAD)
endif()

add_executable(vesk-talon-y7
    ${CMAKE_CURRENT_LIST_DIR}/main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
)
target_link_libraries(vesk-talon-y7 PRIVATE program_parts bridge_mode)
