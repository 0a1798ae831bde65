list(APPEND UI_SOURCES
    ui/u_settings.cpp ui/u_settings.h
    ui/u_autostart.cpp ui/u_autostart.h
    ui/u_chat_room_editor.cpp ui/u_chat_room_editor.h
    ui/u_chat_room_view.cpp ui/u_chat_room_view.h)
