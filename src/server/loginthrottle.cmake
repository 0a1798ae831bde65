list(APPEND CORE_SOURCES server/u_loginthrottle.cpp server/u_loginthrottle.h)
