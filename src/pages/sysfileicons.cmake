list(APPEND CORE_SOURCES pages/u_sysfileicons.cpp pages/u_sysfileicons.h)
