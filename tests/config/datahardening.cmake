add_core_test(config_hardening_test ${CMAKE_CURRENT_SOURCE_DIR}/config/u_data_hardening_test.cpp)
