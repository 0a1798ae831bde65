list(APPEND CORE_SOURCES server/u_handler.cpp server/u_handler.h server/u_download.cpp server/u_download.h)
