# Sources of the config units, part of core.
list(APPEND CORE_SOURCES)
