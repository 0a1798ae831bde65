list(APPEND CORE_SOURCES server/u_httpserver.cpp server/u_httpserver.h server/u_httpconnection.cpp server/u_httpconnection.h server/u_requesttarget.cpp server/u_requesttarget.h)
