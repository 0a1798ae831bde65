add_ui_test(u_settings_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_settings_test.cpp)
target_include_directories(u_settings_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_ui_test(u_chat_rooms_test ${CMAKE_CURRENT_SOURCE_DIR}/ui/u_chat_rooms_test.cpp)
target_include_directories(u_chat_rooms_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# Renders the settings pages and the chat room windows to PNG files: settings_screenshots FOLDER.
add_executable(settings_screenshots ${CMAKE_CURRENT_SOURCE_DIR}/ui/settings_screenshots.cpp)
target_link_libraries(settings_screenshots PRIVATE ui)
target_include_directories(settings_screenshots PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_test(NAME u_settings_test_144dpi COMMAND u_settings_test fitsALaptopScreenAtItsSmallestSize)
set_tests_properties(u_settings_test_144dpi PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FONT_DPI=144;QT_ENABLE_HIGHDPI_SCALING=0")
