# Command line: the option record `Cli` and its parser.
find_package(CLI11 2.1 REQUIRED CONFIG)
add_library(cli ${CMAKE_CURRENT_SOURCE_DIR}/cli.cpp)
target_include_directories(cli PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(cli PUBLIC platform program_version CLI11::CLI11)
# The about and --pool-site help texts show the built-in pool website, a build setting of pool/.
target_link_libraries(cli PRIVATE pool)
