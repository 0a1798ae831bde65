list(APPEND CORE_SOURCES chat/u_chat.cpp chat/u_chat.h)
