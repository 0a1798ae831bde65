list(APPEND CORE_SOURCES config/u_text.cpp config/u_ini.cpp config/u_log.cpp config/u_mime.cpp config/u_data.cpp)
