# Sources of the pages units, part of core.
list(APPEND CORE_SOURCES)
