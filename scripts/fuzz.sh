#!/usr/bin/env bash
# Fuzzes the HTTP request and response readers with libFuzzer for a while each.
#
#   scripts/fuzz.sh [seconds per target, default 180] [target...]   (targets: request response)
#
# The regular build uses g++, which has no libFuzzer, so this builds the two fuzz targets on their own
# with clang 16 and its libc++ (clang's own C++23 library support is needed for std::expected):
# only the protocol sources and the two support sources they use, {fmt} in header-only mode, under
# AddressSanitizer and UndefinedBehaviorSanitizer. It installs what it needs.
#
# Output in build-fuzz/: the programs, a working corpus per target (seeded from protocol/fuzz/corpus),
# each run's log, and crash-*/timeout-*/oom-* inputs when a target finds one. A finding makes the
# script fail; keep the input as a regression case in protocol/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-180}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(request response); fi

packages=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev libboost-dev libfmt-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cxx=clang++-16
out=$root/build-fuzz
mkdir -p "$out/obj" "$out/artifacts"

# libFuzzer's own runtime is built against libstdc++; the code under test uses libc++. The two
# libraries live side by side (different namespaces), so the fuzzer runtime gets libstdc++ by path
# (the driver would turn -lstdc++ into libc++).
libstdcxx=$(g++ -print-file-name=libstdc++.so)
fuzzer_runtime=$($cxx -print-file-name=libclang_rt.fuzzer-x86_64.a)
[[ -f $fuzzer_runtime ]] || fuzzer_runtime=$($cxx -print-runtime-dir)/libclang_rt.fuzzer-x86_64.a

cxxflags=(-std=c++2b -stdlib=libc++ -O1 -g -fno-omit-frame-pointer -I"$root" -DFMT_HEADER_ONLY
          -D_LIBCPP_ENABLE_CXX20_REMOVED_TYPE_TRAITS  # Boost.Asio 1.74 still names std::result_of
          -include ostream  # Boost 1.74 headers expect <ostream> to come in with <iosfwd>'s users
          -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
          -Wall -Wextra -Wno-missing-field-initializers)
sources=(support/error.cpp support/base64.cpp protocol/*.cpp)

objects=()
for source in "${sources[@]}"; do
  object=$out/obj/${source//\//_}.o
  if [[ ! -f $object || $source -nt $object || $0 -nt $object ]] ||
     find protocol support -name '*.h' -newer "$object" | grep -q .; then
    echo "compile $source"
    $cxx "${cxxflags[@]}" -c "$source" -o "$object"
  fi
  objects+=("$object")
done

status=0
for target in "${targets[@]}"; do
  program=$out/${target}_fuzz
  echo "link $program"
  $cxx "${cxxflags[@]}" protocol/fuzz/${target}_fuzz.cpp "${objects[@]}" -fsanitize=address,undefined \
    "$fuzzer_runtime" "$libstdcxx" -lpthread -o "$program"

  corpus=$out/corpus/$target
  mkdir -p "$corpus"
  cp -n protocol/fuzz/corpus/$target/* "$corpus/"
  log=$out/${target}.log
  echo "fuzz $target for ${seconds}s (log: $log)"
  # -timeout: one input taking a second is a hang for readers of in-memory bytes.
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$program" "$corpus" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/${target}-" >"$log" 2>&1; then
    echo "FINDING in $target: see $log and $out/artifacts/"
    status=1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || tail -n 5 "$log"
done
exit $status
