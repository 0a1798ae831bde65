add_core_test(u_icon_address_test ${CMAKE_CURRENT_SOURCE_DIR}/pages/u_icon_address_test.cpp)
add_core_test(u_thumbcache_test ${CMAKE_CURRENT_SOURCE_DIR}/pages/u_thumbcache_test.cpp)
