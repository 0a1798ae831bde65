# Sources of the transfers units, part of core.
list(APPEND CORE_SOURCES)
