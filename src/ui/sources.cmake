# The control panel windows.
list(APPEND UI_SOURCES)
