list(APPEND CORE_SOURCES server/u_httptools.cpp server/u_httptools.h)
