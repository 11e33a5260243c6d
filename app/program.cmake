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
# The Windows program as users get it: stripped (a sixth of its size with the debug information), the
# debug information kept in .debug/ beside it, where gdb finds it by the link the program carries.
if(WIN32 AND CMAKE_OBJCOPY AND CMAKE_STRIP)
    set(debug_file $<TARGET_FILE_DIR:vesk-talon-y7>/.debug/$<TARGET_FILE_NAME:vesk-talon-y7>.debug)
    add_custom_command(TARGET vesk-talon-y7 POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:vesk-talon-y7>/.debug
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:vesk-talon-y7> ${debug_file}
        COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:vesk-talon-y7>
        COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${debug_file} $<TARGET_FILE:vesk-talon-y7>
        COMMENT "Stripping vesk-talon-y7.exe (debug information in .debug/)" VERBATIM)
endif()
