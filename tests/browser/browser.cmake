# The browser tests drive Chromium (playwright-core) against the real program; only in the plain
# build (they test pages, which the sanitizers do not change).
find_program(NODE node)
if(NODE AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/browser/node_modules/playwright-core AND NOT QF_SANITIZE)
    add_test(NAME browser COMMAND ${NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/browser/)
    set_tests_properties(browser PROPERTIES ENVIRONMENT "QF_PROGRAM=$<TARGET_FILE:quillfen>" TIMEOUT 300)
endif()
