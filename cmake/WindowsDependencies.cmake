# The libraries of a Windows cross build (cmake/mingw-w64.cmake, scripts/windows.sh): pugixml, RE2,
# SQLite and GoogleTest built into QUILLON_WINDOWS_DEPS, zlib from the MinGW-w64 package, and the
# header-only libraries through QUILLON_WINDOWS_DEPS/include-links, which points at their Debian
# folders one by one.
if(NOT QUILLON_WINDOWS_DEPS OR NOT EXISTS "${QUILLON_WINDOWS_DEPS}/include-links")
  message(FATAL_ERROR "QUILLON_WINDOWS_DEPS must name the prefix scripts/windows.sh builds")
endif()
set(header_links "${QUILLON_WINDOWS_DEPS}/include-links")

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
add_library(Boost::headers INTERFACE IMPORTED)
foreach(target nlohmann_json::nlohmann_json fmt::fmt-header-only CLI11::CLI11 Boost::headers)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${header_links}")
endforeach()
set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

find_package(re2 CONFIG REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES re2::re2)
