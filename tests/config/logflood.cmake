add_core_test(log_flood_test ${CMAKE_CURRENT_SOURCE_DIR}/config/u_log_flood_test.cpp)
