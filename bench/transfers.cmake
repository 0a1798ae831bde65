# A preview made by a whole process, measured against other thumbnailers by bench/thumbnail.sh. It is
# built from the Qt-free preview unit alone, so the process loads libjpeg and nothing of the GUI.
add_executable(thumbnail_main ${CMAKE_CURRENT_SOURCE_DIR}/thumbnail_main.cpp
                              ${PROJECT_SOURCE_DIR}/src/pages/u_jpegthumb.cpp)
target_include_directories(thumbnail_main PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(thumbnail_main PRIVATE project_options JPEG::JPEG)
