# The screenshot helpers, not built by default (cmake --build build --target screenshots builds both):
# screenshots renders every page and window (see screenshots.cpp), settings_screenshots each page of
# the settings dialog and the chat room windows (see settings_screenshots.cpp).
add_executable(screenshots EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/screenshots.cpp)
target_link_libraries(screenshots PRIVATE ui)
# The scripted update server of the tests answers the update window's check.
target_include_directories(screenshots PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_executable(settings_screenshots EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/settings_screenshots.cpp)
target_link_libraries(settings_screenshots PRIVATE ui)
add_dependencies(screenshots settings_screenshots)
set_target_properties(screenshots settings_screenshots PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/scripts)
