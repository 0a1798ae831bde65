add_core_test(u_cache_headers_test ${CMAKE_CURRENT_SOURCE_DIR}/server/u_cache_headers_test.cpp)
