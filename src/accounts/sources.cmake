# Sources of the accounts units, part of core.
list(APPEND CORE_SOURCES)
