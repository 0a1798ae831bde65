add_core_test(u_range_server_test ${CMAKE_CURRENT_SOURCE_DIR}/server/u_range_test.cpp)
