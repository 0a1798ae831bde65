add_core_test(statistics_test ${CMAKE_CURRENT_SOURCE_DIR}/transfers/statistics_test.cpp)
