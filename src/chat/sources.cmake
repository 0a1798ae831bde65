# Sources of the chat units, part of core.
list(APPEND CORE_SOURCES)
