# Sources of the server units, part of core.
list(APPEND CORE_SOURCES)
