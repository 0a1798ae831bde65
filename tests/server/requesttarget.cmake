add_core_test(u_requesttarget_test ${CMAKE_CURRENT_SOURCE_DIR}/server/u_requesttarget_test.cpp)
