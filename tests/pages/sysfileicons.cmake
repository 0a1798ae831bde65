add_core_test(u_sysfileicons_test ${CMAKE_CURRENT_SOURCE_DIR}/pages/u_sysfileicons_test.cpp)
