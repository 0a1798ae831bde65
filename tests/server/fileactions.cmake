add_core_test(u_fileactions_test ${CMAKE_CURRENT_SOURCE_DIR}/server/u_fileactions_test.cpp)
