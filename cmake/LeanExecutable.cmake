# The plugin runs for as long as the agent does, mostly idle, so its resident memory is mostly the code
# it maps. Shared libraries are mapped whole-page by whole-page around every call into them (the
# kernel maps neighbouring pages of a cached file on each fault), which makes the C++ runtime alone
# weigh 1.7 MiB. Linked from archives, only the parts the program calls are in it, and unreferenced
# functions are dropped at link time.
#
# QUILLON_STATIC_LIBRARIES points the imported targets of SQLite, RE2 and zlib at their archives,
# for every program of the project, so that none holds two copies. fmt is used in its header-only
# form throughout, as its shared library would bring the shared C++ runtime back.

option(QUILLON_STATIC_LIBRARIES "Link SQLite, RE2 and zlib from their static archives when present" ON)

if(QUILLON_STATIC_LIBRARIES)
  find_library(QUILLON_SQLITE3_ARCHIVE NAMES libsqlite3.a)
  find_library(QUILLON_RE2_ARCHIVE NAMES libre2.a)
  find_library(QUILLON_ZLIB_ARCHIVE NAMES libz.a)
  if(QUILLON_SQLITE3_ARCHIVE)
    set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION "${QUILLON_SQLITE3_ARCHIVE}")
    set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES m ${CMAKE_DL_LIBS} Threads::Threads)
  endif()
  if(QUILLON_ZLIB_ARCHIVE)
    set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION "${QUILLON_ZLIB_ARCHIVE}"
                                                IMPORTED_LOCATION_RELEASE "${QUILLON_ZLIB_ARCHIVE}")
  endif()
  if(QUILLON_RE2_ARCHIVE)
    set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${QUILLON_RE2_ARCHIVE};Threads::Threads")
  endif()
endif()

# Sections per function and per object, so that the linker can drop what no caller reaches. Not
# under the sanitizers, whose builds are for tests only.
if(NOT QUILLON_SANITIZE AND NOT QUILLON_TSAN)
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# The shipped executables: the C++ runtime linked in, unreferenced code dropped.
function(quillon_lean_executable target)
  if(NOT QUILLON_SANITIZE AND NOT QUILLON_TSAN)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--gc-sections)
  endif()
endfunction()
