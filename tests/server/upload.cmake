add_core_test(upload_test ${CMAKE_CURRENT_SOURCE_DIR}/server/upload_test.cpp)
