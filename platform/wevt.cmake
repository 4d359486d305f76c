# The Windows Event Log seam: the API interface, event objects, the Windows error table, and on this
# machine the stand-in over a SQLite event store.
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/win_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/$<IF:$<BOOL:${WIN32}>,windows,standin>/win_error_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/event_object_standin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/event_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/publisher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/sqlite_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/event_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/$<IF:$<BOOL:${WIN32}>,windows,posix>/change_marker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/event_importer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/event_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/wevt_standin.cpp)
list(APPEND PLATFORM_DEPS fmt::fmt-header-only pugixml::pugixml nlohmann_json::nlohmann_json SQLite::SQLite3)
list(APPEND PLATFORM_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/event_object_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/standin_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/wevt_query_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/wevt_api_test.cpp)
if(NOT WIN32)
  # They start writers and the quillon-evt tool as processes with fork and posix_spawn.
  list(APPEND PLATFORM_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/wevt_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/evt_tool_test.cpp)
endif()

# The scenario tests write events from a second process with the quillon-evt tool, which is
# defined after this directory: wire it in once the whole tree is read.
function(quillon_wevt_tests_use_tool)
  if(TARGET platform_tests AND TARGET quillon-evt)
    target_compile_definitions(platform_tests PRIVATE QUILLON_EVT_TOOL="$<TARGET_FILE:quillon-evt>")
    add_dependencies(platform_tests quillon-evt)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quillon_wevt_tests_use_tool)
