list(APPEND CORE_SOURCES http/u_request.cpp http/u_request.h)
