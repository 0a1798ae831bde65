list(APPEND CORE_SOURCES pages/u_sysfileicons.cpp pages/u_sysfileicons.h pages/u_jpegthumb.cpp pages/u_jpegthumb.h)
