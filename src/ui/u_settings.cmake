list(APPEND UI_SOURCES
    ui/u_settings.cpp ui/u_settings.h
    ui/u_numericedit.cpp ui/u_numericedit.h
    ui/u_mimepage.cpp ui/u_mimepage.h
    ui/u_fields.cpp ui/u_fields.h
    ui/u_autostart.cpp ui/u_autostart.h
    ui/u_chat_room_editor.cpp ui/u_chat_room_editor.h
    ui/u_chat_room_view.cpp ui/u_chat_room_view.h)
