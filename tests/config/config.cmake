add_core_test(config_test
    ${CMAKE_CURRENT_SOURCE_DIR}/config/u_text_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/config/u_ini_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/config/u_data_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/config/u_log_test.cpp)
