add_ui_test(u_usereditor_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_usereditor_test.cpp)
add_ui_test(u_logpage_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_logpage_test.cpp)
add_ui_test(u_main_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_main_test.cpp)
