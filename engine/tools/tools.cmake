# The generator of the built-in vectors, a build step (run on the build machine: a cross-build takes it
# from its native half).
if(NOT CMAKE_CROSSCOMPILING)
    add_executable(engine_make_vectors ${CMAKE_CURRENT_LIST_DIR}/make_vectors.cpp)
    target_link_libraries(engine_make_vectors PRIVATE core platform)
endif()
