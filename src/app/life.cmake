list(APPEND CORE_SOURCES app/u_servercore.cpp app/u_servercore.h app/u_statustimer.cpp app/u_statustimer.h)
