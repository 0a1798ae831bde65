add_core_test(fileactions_test ${CMAKE_CURRENT_SOURCE_DIR}/server/fileactions_test.cpp)
