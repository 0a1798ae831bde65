add_core_test(u_html_test ${CMAKE_CURRENT_SOURCE_DIR}/pages/u_html_test.cpp)
add_core_test(u_dirlist_test ${CMAKE_CURRENT_SOURCE_DIR}/pages/u_dirlist_test.cpp)
