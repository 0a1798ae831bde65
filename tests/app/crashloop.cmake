# The crash loop: a driver that saves the state files until it is killed, and the test that kills it.
# Only in the plain build: it checks what a kill leaves on disk, which the sanitizers do not change.
if(NOT QF_SANITIZE)
    add_executable(crashloop_driver ${CMAKE_CURRENT_SOURCE_DIR}/app/crashloop_driver.cpp)
    target_link_libraries(crashloop_driver PRIVATE core)
    add_core_test(crashloop_test ${CMAKE_CURRENT_SOURCE_DIR}/app/crashloop_test.cpp)
    target_include_directories(crashloop_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app)
    target_compile_definitions(crashloop_test PRIVATE QF_CRASHLOOP_DRIVER="$<TARGET_FILE:crashloop_driver>")
    add_dependencies(crashloop_test crashloop_driver quillfen)
endif()
