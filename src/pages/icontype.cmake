list(APPEND CORE_SOURCES pages/u_icontype.cpp pages/u_icontype.h pages/u_thumbcache.cpp pages/u_thumbcache.h)
