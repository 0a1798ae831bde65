list(APPEND UI_SOURCES ui/u_main.cpp ui/u_main.h)
