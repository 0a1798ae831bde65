add_core_test(u_httpserver_tls_test ${CMAKE_CURRENT_SOURCE_DIR}/server/u_httpserver_tls_test.cpp)
