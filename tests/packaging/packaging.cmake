# The install layout, the Debian package and the shipped desktop files. Not under the sanitizers:
# these check packaging, and the package would carry a sanitized program.
if(NOT QF_SANITIZE)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
    add_test(NAME packaging_install COMMAND bash ${dir}/install_test.sh ${PROJECT_BINARY_DIR})
    add_test(NAME packaging_deb COMMAND bash ${dir}/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    add_test(NAME packaging_validate
             COMMAND bash ${dir}/validate_test.sh ${PROJECT_SOURCE_DIR}/packaging/quillfen.desktop
                     ${PROJECT_BINARY_DIR}/packaging/io.github.quillfen.Quillfen.metainfo.xml)
    add_test(NAME packaging_runscript COMMAND bash ${dir}/runscript_test.sh ${PROJECT_SOURCE_DIR})
    set_tests_properties(packaging_install packaging_validate packaging_runscript
                         PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
    # The package build compiles the program once more when the compiler cache cannot help.
    set_tests_properties(packaging_deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)
endif()
