add_core_test(u_httptools_test ${CMAKE_CURRENT_SOURCE_DIR}/server/u_httptools_test.cpp)
