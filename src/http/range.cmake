list(APPEND CORE_SOURCES http/u_range.cpp http/u_range.h)
