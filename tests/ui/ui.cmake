add_ui_test(u_usereditor_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_usereditor_test.cpp)
