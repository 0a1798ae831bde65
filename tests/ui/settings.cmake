add_ui_test(u_settings_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_settings_test.cpp)
add_ui_test(u_chat_rooms_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_chat_rooms_test.cpp)
