# The install layout, the Debian package and the shipped desktop files. Not under the sanitizers:
# these check packaging, and the package would carry a sanitized program.
if(NOT QF_SANITIZE)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
    add_test(NAME packaging_install COMMAND bash ${dir}/install_test.sh ${PROJECT_BINARY_DIR})
    add_test(NAME packaging_deb COMMAND bash ${dir}/package_test.sh ${PROJECT_BINARY_DIR} ${CMAKE_CPACK_COMMAND})
    add_test(NAME packaging_validate
             COMMAND bash ${dir}/validate_test.sh ${PROJECT_SOURCE_DIR}/packaging/quillfen.desktop
                     ${PROJECT_BINARY_DIR}/packaging/io.github.quillfen.Quillfen.metainfo.xml)
    set_tests_properties(packaging_install packaging_deb packaging_validate PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
