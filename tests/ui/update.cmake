add_ui_test(u_update_window_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_update_window_test.cpp)
target_include_directories(u_update_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(u_update_window_test PRIVATE PkgConfig::SODIUM)
