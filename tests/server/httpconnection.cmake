add_core_test(httpconnection_test ${CMAKE_CURRENT_SOURCE_DIR}/server/u_httpconnection_test.cpp)
