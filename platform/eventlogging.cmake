# The classic event-logging seam: open and read classic logs as EVENTLOGRECORD bytes, message files
# and their formatting, registry string values; on this machine the stand-in over the event store.
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/eventlogging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/eventlogging_standin.cpp)
list(APPEND PLATFORM_DEPS fmt::fmt-header-only pugixml::pugixml SQLite::SQLite3)
list(APPEND PLATFORM_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/eventlogging_standin_test.cpp)
