add_core_test(u_httpdate_test ${CMAKE_CURRENT_SOURCE_DIR}/http/u_httpdate_test.cpp)
