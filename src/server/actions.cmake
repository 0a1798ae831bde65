list(APPEND CORE_SOURCES server/u_upload.cpp server/u_upload.h server/u_fileactions.cpp server/u_fileactions.h)
