# Account lookup: SID text to binary form, and a SID's account, domain and kind.
list(APPEND PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/accounts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/accounts_standin.cpp)
list(APPEND PLATFORM_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/accounts_test.cpp)
