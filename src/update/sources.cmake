# Sources of the update units, part of core.
list(APPEND CORE_SOURCES)
