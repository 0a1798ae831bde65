list(APPEND CORE_SOURCES http/u_httpdate.cpp http/u_httpdate.h)
