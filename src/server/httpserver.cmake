list(APPEND CORE_SOURCES server/u_httpserver.cpp server/u_httpserver.h server/u_request.cpp)
