add_core_test(u_chat_test ${CMAKE_CURRENT_SOURCE_DIR}/chat/u_chat_test.cpp)
