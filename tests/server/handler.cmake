add_core_test(u_handler_test ${CMAKE_CURRENT_SOURCE_DIR}/server/u_handler_test.cpp)
