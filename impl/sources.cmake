# Library sources, one module a line. Add a module here once it compiles.
set(KORCLIENT_SOURCES
  impl/korClientToString.cpp
)
list(TRANSFORM KORCLIENT_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/../)
