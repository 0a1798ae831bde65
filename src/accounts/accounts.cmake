list(APPEND CORE_SOURCES accounts/u_users.cpp accounts/u_users.h accounts/u_usersessions.cpp accounts/u_usersessions.h)
