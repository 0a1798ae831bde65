add_core_test(security_test ${CMAKE_CURRENT_SOURCE_DIR}/server/security_test.cpp)
