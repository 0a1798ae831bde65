list(APPEND CORE_SOURCES transfers/u_statistics.cpp transfers/u_statistics.h)
