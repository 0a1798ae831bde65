add_core_test(app_test ${CMAKE_CURRENT_SOURCE_DIR}/app/app_test.cpp)
add_dependencies(app_test quillfen)
add_core_test(u_statustimer_test ${CMAKE_CURRENT_SOURCE_DIR}/app/u_statustimer_test.cpp)
add_core_test(u_servercore_test ${CMAKE_CURRENT_SOURCE_DIR}/app/u_servercore_test.cpp)
