list(APPEND CORE_SOURCES pages/u_html.cpp pages/u_html.h pages/u_dirlist.cpp pages/u_dirlist.h pages/u_foldercache.cpp pages/u_foldercache.h)
