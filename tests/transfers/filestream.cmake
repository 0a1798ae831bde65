add_core_test(u_filestream_test ${CMAKE_CURRENT_SOURCE_DIR}/transfers/u_filestream_test.cpp)
