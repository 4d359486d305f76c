#!/usr/bin/env bash
# Fuzzes every parser with libFuzzer for a while, one target at a time.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target...]     (default: every target)
#
# QUILLON_FUZZ_JOBS runs that many targets side by side (default 1); each still runs for the full time.
#
# The regular build uses g++, which has no libFuzzer, so this configures a build of its own in
# build-fuzz/ with clang 19 over the system's C++ library (the same one the regular build and the
# Debian libraries use) and QUILLON_FUZZ: every library is compiled with the fuzzer's coverage
# instrumentation and AddressSanitizer + UndefinedBehaviorSanitizer, and each fuzz target is a
# libFuzzer program. It installs what it needs.
#
# Each target runs on its working corpus build-fuzz/corpus/<target>/, seeded from its corpus folder in
# the tree and the test inputs it names (event XML also from the shared Windows event fixtures, when
# they are present), with inputs of up to 1 MiB. Then one table: executions, coverage (libFuzzer's
# final cov and ft), corpus size and findings per target. Findings (crash-*, timeout-*, oom-*,
# leak-*) are kept outside the tree in $QUILLON_FUZZ_FINDINGS (default
# /tmp/quillon-fuzz-findings/<start time>) and make the script fail; fix the fault and keep the input
# as a regression case in the target's corpus folder, which the regular test suite replays.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
shift || true
wanted=("$@")

clang_version=19
packages=(clang-$clang_version libclang-rt-$clang_version-dev llvm-$clang_version cmake ninja-build)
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

out=$root/build-fuzz
mkdir -p "$out"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$out" -G Ninja "${launcher[@]}" -DCMAKE_CXX_COMPILER=clang++-$clang_version \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g" -DQUILLON_FUZZ=ON \
  -DQUILLON_BENCHMARKS=OFF >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
grep -q '^QUILLON_COMPILER_HAS_LIBFUZZER:INTERNAL=1' "$out/CMakeCache.txt" ||
  { echo "clang++-$clang_version cannot build libFuzzer programs"; exit 1; }

# The targets: one description a target, written by the configuration (cmake/QuillonFuzz.cmake).
all_targets=()
for description in "$out"/fuzz-targets/*.target; do all_targets+=("$(basename "$description" .target)"); done
targets=("${wanted[@]:-${all_targets[@]}}")
for target in "${targets[@]}"; do
  [[ -f $out/fuzz-targets/$target.target ]] || { echo "no fuzz target $target (have: ${all_targets[*]})"; exit 2; }
done
cmake --build "$out" -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

findings=${QUILLON_FUZZ_FINDINGS:-/tmp/quillon-fuzz-findings/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$findings"
fixtures=$root/../shared/fixtures/windows-events-sample.jsonl

# Lines of the description of `target` that start with `kind`, without the kind.
describe() { sed -n "s/^$2 //p" "$out/fuzz-targets/$1.target"; }

# Fuzzes one target and leaves its table row in $out/<target>.row: target|executions|cov/ft|corpus|findings|exit status.
fuzz_target() {
  local target=$1 program corpus options dictionary log executions coverage found exit_status=0
  program=$(describe "$target" program)
  corpus=$out/corpus/$target
  mkdir -p "$corpus"
  while read -r seed; do
    [[ -e $seed ]] || continue
    if [[ -d $seed ]]; then cp -n "$seed"/* "$corpus/" 2>/dev/null || true; else cp -n "$seed" "$corpus/"; fi
  done < <(describe "$target" corpus; describe "$target" seed)
  if [[ $target == event_xml && -f $fixtures ]] && command -v python3 >/dev/null; then
    python3 - "$fixtures" "$corpus" <<'EOF'
import json, sys
for number, line in enumerate(open(sys.argv[1], encoding="utf-8")):
    if line.strip():
        with open(f"{sys.argv[2]}/fixture-{number:03}.xml", "w", encoding="utf-8", newline="") as out:
            out.write(json.loads(line)["xml"])
EOF
  fi
  options=()
  dictionary=$(describe "$target" dict)
  if [[ -n $dictionary ]]; then options+=(-dict="$dictionary"); fi

  log=$out/$target.log
  echo "fuzz $target for ${seconds}s (log: $log)"
  # -timeout: an input that takes 10 s is a hang even at 1 MiB under the sanitizers.
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-$clang_version/bin/llvm-symbolizer \
      "$program" "$corpus" "${options[@]}" -max_total_time="$seconds" -max_len=1048576 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" >"$log" 2>&1; then
    exit_status=1
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 || true)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 | awk '{print $2 "/" $4}' || true)
  found=$(find "$findings" -maxdepth 1 -name "$target-*" | wc -l)
  echo "$target|${executions:-?}|${coverage:-?}|$(find "$corpus" -type f | wc -l)|$found|$exit_status" >"$out/$target.row"
}

jobs=${QUILLON_FUZZ_JOBS:-1}
running=0
for target in "${targets[@]}"; do
  rm -f "$out/$target.row"
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_target "$target" &
  running=$((running + 1))
done
wait || true

rows=()
status=0
for target in "${targets[@]}"; do
  row=$(cat "$out/$target.row" 2>/dev/null || echo "$target|?|?|?|?|1")
  IFS='|' read -r _ _ _ _ found exit_status <<<"$row"
  if [[ $found != 0 || $exit_status != 0 ]]; then status=1; fi
  rows+=("$row")
done

echo
printf '%-18s %14s %14s %8s %8s\n' target executions cov/ft corpus crashes
for row in "${rows[@]}"; do
  IFS='|' read -r target executions coverage corpus found _ <<<"$row"
  printf '%-18s %14s %14s %8s %8s\n' "$target" "$executions" "$coverage" "$corpus" "$found"
done
if ((status != 0)); then
  echo
  echo "findings in $findings (logs: $out/<target>.log):"
  ls -1 "$findings"
fi
exit $status
