list(APPEND CORE_SOURCES pages/u_icontype.cpp pages/u_icontype.h)
