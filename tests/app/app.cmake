add_core_test(app_test ${CMAKE_CURRENT_SOURCE_DIR}/app/app_test.cpp)
add_dependencies(app_test quillfen)
add_ui_test(app_window_test ${CMAKE_CURRENT_SOURCE_DIR}/app/app_window_test.cpp)
