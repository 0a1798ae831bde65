add_core_test(u_statistics_test ${CMAKE_CURRENT_SOURCE_DIR}/transfers/u_statistics_test.cpp)
