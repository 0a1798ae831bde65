add_core_test(app_https_test ${CMAKE_CURRENT_SOURCE_DIR}/app/https_test.cpp)
add_dependencies(app_https_test quillfen)
