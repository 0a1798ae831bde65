add_core_test(handler_test ${CMAKE_CURRENT_SOURCE_DIR}/server/handler_test.cpp)
