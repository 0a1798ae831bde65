add_core_test(sysfileicons_test ${CMAKE_CURRENT_SOURCE_DIR}/pages/sysfileicons_test.cpp)
