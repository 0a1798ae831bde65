list(APPEND UI_SOURCES ui/u_update.cpp ui/u_update.h)
