add_core_test(filestream_test ${CMAKE_CURRENT_SOURCE_DIR}/transfers/filestream_test.cpp)
