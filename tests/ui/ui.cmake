add_ui_test(u_usereditor_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_usereditor_test.cpp)
add_ui_test(u_logpage_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_logpage_test.cpp)
add_ui_test(u_main_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_main_test.cpp)
# The program itself, for the tests of a second start on the same data folder.
target_compile_definitions(u_main_test PRIVATE QF_PROGRAM="$<TARGET_FILE:quillfen>")
add_dependencies(u_main_test quillfen)
# The windows at 144 DPI without scaling (fonts half as large again, as with Xft.dpi 144 on a 1280 x 800
# laptop screen): every window fits, with its buttons whole.
add_test(NAME u_main_test_144dpi COMMAND u_main_test theWindowsFitALaptopScreen)
add_test(NAME u_usereditor_test_144dpi COMMAND u_usereditor_test fitsALaptopScreenAtItsSmallestSize)
set_tests_properties(u_main_test_144dpi u_usereditor_test_144dpi
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FONT_DPI=144;QT_ENABLE_HIGHDPI_SCALING=0")
