# Sources of the TolvanPlayer library that need no engine: the topic event bus
# and the first-render bridge. Kept in a file of their own so that the
# library's target can take them in wherever it is defined.
set(TOLVANPLAYER_BUS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/event_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/NotificationManager.cpp)
set(TOLVANPLAYER_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/include)
