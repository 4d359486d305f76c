# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix-thread GCC, which has std::thread
# and C++23), as scripts/windows.sh drives it. The libraries Debian has no MinGW build of are looked
# for under QUILLON_WINDOWS_DEPS (the prefix the script installs them into); the header-only ones
# come from QUILLON_WINDOWS_DEPS/include-links, which points at single folders of /usr/include, never
# at /usr/include itself (it holds Linux headers).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile re-reads this file in a fresh project: hand the prefix over through the environment.
if(QUILLON_WINDOWS_DEPS)
  set(ENV{QUILLON_WINDOWS_DEPS} "${QUILLON_WINDOWS_DEPS}")
else()
  set(QUILLON_WINDOWS_DEPS "$ENV{QUILLON_WINDOWS_DEPS}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUILLON_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program stands alone: the C++ runtime, libgcc and winpthread linked in, no DLL beside it.
# GCC 12 for MinGW emits std::type_info::operator== out of line in code built without optimisation
# (the test programs), which the static C++ runtime defines as well: the linker keeps the first.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# Test programs (add_test) run under Wine.
find_program(QUILLON_WINE NAMES wine wine-stable wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUILLON_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLON_WINE})
endif()
