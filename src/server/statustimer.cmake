list(APPEND CORE_SOURCES server/u_statustimer.cpp server/u_statustimer.h)
