# The screenshot helper: renders every page and dialog to PNG (see scripts/screenshots.cpp).
add_executable(screenshots EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/screenshots.cpp)
target_link_libraries(screenshots PRIVATE ui)
set_target_properties(screenshots PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/scripts)
