list(APPEND CORE_SOURCES server/u_certificate.cpp server/u_certificate.h)
