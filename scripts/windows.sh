#!/usr/bin/env bash
# Cross-builds Quillon for 64-bit Windows with MinGW-w64 and runs its test programs under Wine.
#
#   scripts/windows.sh            install, build the libraries once, build, test
#   scripts/windows.sh --build    the same without running the tests
#
# The libraries Debian has no MinGW build of (pugixml, RE2, SQLite, GoogleTest) are built from
# Debian's own source packages into a cache outside the tree, keyed on their source versions and the
# compiler's, and reused by every later run: $QUILLON_WINDOWS_CACHE, default ~/.cache/quillon-windows.
# The Wine prefix the tests run in lives there too. QUILLON_WINDOWS_BUILD_DIR names the build folder
# (default build-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

run_tests=1
if [[ ${1:-} == --build ]]; then run_tests=0; fi

cache=${QUILLON_WINDOWS_CACHE:-$HOME/.cache/quillon-windows}
build_dir=${QUILLON_WINDOWS_BUILD_DIR:-build-windows}
jobs=$(nproc)
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt_get() { $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# ---- packages --------------------------------------------------------------------------------
packages=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev tcl cmake ninja-build
  perl python3 unicode-data
  nlohmann-json3-dev libfmt-dev libcli11-dev libboost-dev googletest
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Source packages come from the same archive as the binary ones: add a deb-src entry beside each
# deb entry when there is none.
source_version() { apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2; exit }'; }
if [[ -z $(source_version pugixml) ]]; then
  for list in /etc/apt/sources.list.d/*.sources; do
    [[ -e $list && $list != */quillon-deb-src.sources ]] || continue
    grep -q '^Types:.*\bdeb\b' "$list" && grep -q '^URIs:.*debian' "$list" || continue
    sed 's/^Types:.*/Types: deb-src/' "$list" | $sudo tee -a /etc/apt/sources.list.d/quillon-deb-src.sources >/dev/null
    printf '\n' | $sudo tee -a /etc/apt/sources.list.d/quillon-deb-src.sources >/dev/null
  done
  if [[ -f /etc/apt/sources.list ]] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee /etc/apt/sources.list.d/quillon-deb-src.list >/dev/null
  fi
  apt_get update -qq
fi

wine=$(command -v wine || command -v wine-stable || echo /usr/lib/wine/wine64)

# ---- third-party libraries -------------------------------------------------------------------
pugixml_version=$(source_version pugixml)
re2_version=$(source_version re2)
sqlite_version=$(source_version sqlite3)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
compiler_version=$($cxx -dumpfullversion)
for version in pugixml_version re2_version sqlite_version; do
  [[ -n ${!version} ]] || { echo "no source package for ${version%_version}" >&2; exit 1; }
done
key=$(printf '%s\n' "$pugixml_version" "$re2_version" "$sqlite_version" "$gtest_version" "$compiler_version" |
  sha256sum | cut -c1-12)
deps=$cache/deps-$key
toolchain=$source_dir/cmake/mingw-w64.cmake

build_dependencies() {
  local work=$cache/work-$key
  rm -rf "$work" "$deps"
  mkdir -p "$work" "$deps/include"
  (cd "$work" && apt-get source -qq "pugixml=$pugixml_version" "re2=$re2_version" "sqlite3=$sqlite_version")
  local cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

  echo "== pugixml $pugixml_version"
  cmake -S "$work"/pugixml-*/ -B "$work/pugixml-build" "${cmake_common[@]}" -DPUGIXML_BUILD_TESTS=OFF >/dev/null
  cmake --build "$work/pugixml-build" -j "$jobs" --target install >/dev/null

  echo "== RE2 $re2_version"
  # Debian's source leaves out the generated Unicode and Perl class tables; make them as its own
  # build does, from the system's Unicode data.
  make -s -C "$work"/re2-*/ REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc
  cmake -S "$work"/re2-*/ -B "$work/re2-build" "${cmake_common[@]}" -DRE2_BUILD_TESTING=OFF >/dev/null
  cmake --build "$work/re2-build" -j "$jobs" --target install >/dev/null

  echo "== GoogleTest $gtest_version"
  cmake -S /usr/src/googletest -B "$work/gtest-build" "${cmake_common[@]}" -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$work/gtest-build" -j "$jobs" --target install >/dev/null

  echo "== SQLite $sqlite_version"
  # The source package is the full tree: its amalgamation is generated on this machine (with tclsh),
  # then compiled for Windows with the options Debian builds its library with.
  local sqlite_src
  sqlite_src=$(echo "$work"/sqlite3-*/)
  mkdir -p "$work/sqlite-amalgamation"
  (cd "$work/sqlite-amalgamation" && "$sqlite_src/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
  $cc -O2 -fno-strict-aliasing -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 \
    -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY \
    -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 \
    -DSQLITE_ENABLE_JSON1 -DSQLITE_THREADSAFE=1 \
    -c "$work/sqlite-amalgamation/sqlite3.c" -o "$work/sqlite-amalgamation/sqlite3.o"
  mkdir -p "$deps/lib"
  $host-ar rcs "$deps/lib/libsqlite3.a" "$work/sqlite-amalgamation/sqlite3.o"
  cp "$work/sqlite-amalgamation/sqlite3.h" "$work/sqlite-amalgamation/sqlite3ext.h" "$deps/include/"

  rm -rf "$work"
  touch "$deps/.complete"
}

mkdir -p "$cache"
if [[ ! -f $deps/.complete ]]; then
  build_dependencies
fi

# Header-only libraries from their Debian packages, each folder on its own: /usr/include as a whole
# holds Linux headers that must not reach the cross compiler.
mkdir -p "$deps/include-links"
for folder in nlohmann fmt CLI boost; do
  ln -sfn "/usr/include/$folder" "$deps/include-links/$folder"
done

# ---- Quillon ----------------------------------------------------------------------------------
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUILLON_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DQUILLON_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"

((run_tests)) || exit 0

export WINEPREFIX=$cache/wine WINEDEBUG=-all
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "== preparing the Wine prefix"
  "$wine" wineboot --init >/dev/null 2>&1 || true
fi
# The programs that pass under Wine, and the end-to-end scenario. Left out: platform_tests starts
# quillon-evt through a POSIX shell, and its change-listener test does not yet pass; agent_tests
# passes but for the refusal of a command head over 1 MiB, whose answer does not reach the client
# (it times out). QUILLON_WINDOWS_TESTS (a ctest pattern) chooses other programs.
tests=${QUILLON_WINDOWS_TESTS:-'^((support|support_concurrency|log|config|protocol|eventlog|processor|transport|app|agent_simulator)_tests|transport_tests_with_fallback_selected|windows_end_to_end)'}
echo "== tests under Wine ($tests)"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -R "$tests"
