add_core_test(u_file_test ${CMAKE_CURRENT_SOURCE_DIR}/config/u_file_test.cpp)
