# The bridge mode of the start-up: its selection, its settled values and its threads (bridge_mode).
add_library(bridge_mode ${CMAKE_CURRENT_LIST_DIR}/bridge_mode.cpp)
target_include_directories(bridge_mode PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(bridge_mode PUBLIC cli pool_bridge pool console core run_state platform fmt::fmt)
