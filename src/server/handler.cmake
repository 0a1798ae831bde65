list(APPEND CORE_SOURCES server/u_handler.cpp server/u_handler.h)
