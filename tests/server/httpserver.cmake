add_core_test(httpserver_test ${CMAKE_CURRENT_SOURCE_DIR}/server/httpserver_test.cpp)
