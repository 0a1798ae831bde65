add_core_test(u_certificate_test ${CMAKE_CURRENT_SOURCE_DIR}/server/u_certificate_test.cpp)
