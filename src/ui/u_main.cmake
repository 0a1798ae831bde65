list(APPEND UI_SOURCES
    ui/u_application.cpp ui/u_application.h
    ui/u_main.cpp ui/u_main.h
    ui/u_pane.cpp ui/u_pane.h
    ui/u_logpage.cpp ui/u_logpage.h
    ui/u_accountspage.cpp ui/u_accountspage.h
    ui/u_roomspage.cpp ui/u_roomspage.h
    ui/u_transferspage.cpp ui/u_transferspage.h
    ui/u_aboutpage.cpp ui/u_aboutpage.h
    ui/u_models.cpp ui/u_models.h
    ui/u_tray.cpp ui/u_tray.h
    ui/u_dialogs.cpp ui/u_dialogs.h
    ui/u_positions.cpp ui/u_positions.h
    ui/u_address.cpp ui/u_address.h
    ui/u_instance.cpp ui/u_instance.h
    ${PROJECT_SOURCE_DIR}/data/icons/icons.qrc)
