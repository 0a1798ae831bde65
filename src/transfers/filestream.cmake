list(APPEND CORE_SOURCES transfers/u_filestream.cpp transfers/u_filestream.h)
