list(APPEND CORE_SOURCES
    config/u_text.cpp config/u_text.h
    config/u_file.cpp config/u_file.h
    config/u_ini.cpp config/u_ini.h
    config/u_log.cpp config/u_log.h
    config/u_mime.cpp config/u_mime.h config/u_mimetable.inc
    config/u_data.cpp config/u_data.h
    config/u_clock.h)
