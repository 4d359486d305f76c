# The Windows Event Log seam: the API interface, event objects, the Windows error table, and on this
# machine the stand-in over a SQLite event store.
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/win_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/event_object_standin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/event_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/publisher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/event_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/event_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/wevt_standin.cpp)
list(APPEND PLATFORM_DEPS fmt::fmt pugixml::pugixml nlohmann_json::nlohmann_json SQLite::SQLite3)
