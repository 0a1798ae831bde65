add_core_test(statustimer_test ${CMAKE_CURRENT_SOURCE_DIR}/server/statustimer_test.cpp)
