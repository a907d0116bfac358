# Included from vur/CMakeLists.txt once the TolvanPlayer library exists: adds
# the framework's player, its event bus, first-render bridge and log sink to
# the library that carries the engine API layer and the built-in modules.
if(NOT TARGET tolvanplatform)
  message(FATAL_ERROR "TolvanPlayer/player.cmake: the platform folder must be configured before vur")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
find_package(Boost 1.74 REQUIRED)

set(TOLVANPLAYER_PLAYER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/CTolvanPlayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PlayerStates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PlayerConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/VURLogger.cpp)

target_sources(TolvanPlayer PRIVATE ${TOLVANPLAYER_BUS_SOURCES} ${TOLVANPLAYER_PLAYER_SOURCES})
target_include_directories(TolvanPlayer
  PUBLIC ${TOLVANPLAYER_INCLUDE_DIR}
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(TolvanPlayer PUBLIC tolvanplatform Boost::headers)
# Only the framework API and the engine API are exported (both marked in
# their headers); the player's own helpers stay hidden. The library sits
# beside libtolvanplatform and finds it through $ORIGIN.
set_target_properties(TolvanPlayer PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
  BUILD_RPATH "$ORIGIN"
  INSTALL_RPATH "$ORIGIN")
