# The soak of the web side runs the real program for a minute of mixed traffic on loopback; only in
# the plain build (the sanitizers' own memory growth would hide the program's).
if(NOT QF_SANITIZE)
    add_test(NAME soak COMMAND bash ${PROJECT_SOURCE_DIR}/bench/soak.sh)
    set_tests_properties(soak PROPERTIES ENVIRONMENT "QF_PROGRAM=$<TARGET_FILE:quillfen>" TIMEOUT 400 RUN_SERIAL TRUE)
endif()
