list(APPEND UI_SOURCES ui/u_main.cpp ui/u_main.h ui/u_dialogs.cpp ui/u_dialogs.h ui/u_positions.cpp ui/u_positions.h)
