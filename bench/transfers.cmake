# A preview made by a whole process, measured against other thumbnailers by bench/thumbnail.sh.
add_executable(thumbnail_main ${CMAKE_CURRENT_SOURCE_DIR}/thumbnail_main.cpp)
target_link_libraries(thumbnail_main PRIVATE core)
