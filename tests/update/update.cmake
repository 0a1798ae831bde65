add_core_test(u_update_test ${CMAKE_CURRENT_SOURCE_DIR}/update/u_update_test.cpp)
target_link_libraries(u_update_test PRIVATE PkgConfig::SODIUM)
target_compile_definitions(u_update_test PRIVATE QF_TEST_BUILD=${PROJECT_VERSION_TWEAK})
