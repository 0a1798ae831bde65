# Debian's hardening flags from dpkg-buildflags (fortify, stack protector, format checks, full RELRO
# with -z now) for every target, as a Debian package build would use them. The build type keeps its
# own optimisation and debug-information flags; fortify needs optimisation, so a Debug build goes
# without it. Sanitizer and fuzzing builds bring their own instrumentation and leave these out.
if(NOT QF_HARDENING)
    return()
endif()
find_program(QF_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT QF_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "QF_HARDENING needs dpkg-buildflags (package dpkg-dev), or -DQF_HARDENING=OFF")
endif()

# "path=." for the source folder, as dpkg-buildflags writes it when run there.
set(QF_HARDENING_FLAGS)
set(QF_HARDENING_LINK_FLAGS)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${QF_DPKG_BUILDFLAGS} --get ${kind}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(value UNIX_COMMAND "${value}")
    foreach(flag IN LISTS value)
        if(flag MATCHES "^-(g|O[0-9s]?)$")
            continue() # the build type's
        endif()
        if(flag MATCHES "^-D_FORTIFY_SOURCE" AND CMAKE_BUILD_TYPE STREQUAL "Debug")
            continue()
        endif()
        if(kind STREQUAL "LDFLAGS")
            list(APPEND QF_HARDENING_LINK_FLAGS ${flag})
        else()
            list(APPEND QF_HARDENING_FLAGS ${flag})
        endif()
    endforeach()
endforeach()
# The build folder is mapped to "." too, and last, since the last matching map wins (for the compiler
# and for ccache, which hashes the mapped working folder): objects built from the same sources in
# two build folders are then the same, and the compiler cache shares them between the test build
# and the package build.
list(APPEND QF_HARDENING_FLAGS "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
list(REMOVE_DUPLICATES QF_HARDENING_FLAGS)
message(STATUS "Hardening flags: ${QF_HARDENING_FLAGS} ${QF_HARDENING_LINK_FLAGS}")
target_compile_options(project_options INTERFACE ${QF_HARDENING_FLAGS})
target_link_options(project_options INTERFACE ${QF_HARDENING_LINK_FLAGS})
