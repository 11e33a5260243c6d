# The image reader and the image checker, a build step (run on the build machine: a cross-build takes it
# from its native half).
add_library(gpu_image_reader ${CMAKE_CURRENT_LIST_DIR}/../image_reader.cpp)
target_link_libraries(gpu_image_reader PUBLIC platform)
if(NOT CMAKE_CROSSCOMPILING)
    add_executable(check_images ${CMAKE_CURRENT_LIST_DIR}/check_images.cpp)
    target_link_libraries(check_images PRIVATE gpu_image_reader)
endif()
