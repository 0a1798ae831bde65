list(APPEND UI_SOURCES ui/u_usereditor.cpp ui/u_usereditor.h)
