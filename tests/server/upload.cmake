add_core_test(u_upload_test ${CMAKE_CURRENT_SOURCE_DIR}/server/u_upload_test.cpp)
