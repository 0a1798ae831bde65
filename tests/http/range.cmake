add_core_test(u_range_test ${CMAKE_CURRENT_SOURCE_DIR}/http/u_range_test.cpp)
