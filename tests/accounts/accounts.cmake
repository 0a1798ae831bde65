add_core_test(accounts_users_test ${CMAKE_CURRENT_SOURCE_DIR}/accounts/u_users_test.cpp)
add_core_test(accounts_sessions_test ${CMAKE_CURRENT_SOURCE_DIR}/accounts/u_usersessions_test.cpp)
