#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them in turn.
#
#   fuzz/run.sh [seconds-per-target]     (default 60)
#
# Environment:
#   AM_FUZZ_TARGETS   space-separated subset of the targets (default: all of them)
#   AM_FUZZ_BUILD     build directory (default: build-fuzz in the source tree)
#   CC, CXX           the compilers (default clang-14, clang++-14)
#
# Each target starts from the committed seeds in fuzz/corpus/<target> (and, for the JSON
# readers, the JSONTestSuite files in testdata/) plus whatever earlier runs added to the working corpus in
# the build directory. A crash, leak, sanitizer report or timeout leaves its input in
# <build>/artifacts and makes the script fail; copy that input into fuzz/corpus/<target> once
# the fault is fixed, so that every later run replays it.
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || (( seconds < 1 )); then
  echo "usage: fuzz/run.sh [seconds-per-target]" >&2
  exit 2
fi

fuzz_dir=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$fuzz_dir")
build_dir=${AM_FUZZ_BUILD:-$source_dir/build-fuzz}
json_corpus=$source_dir/testdata/jsontestsuite/test_parsing
all_targets="evaluated_alert server_message config quic_streams quic_url"
targets=${AM_FUZZ_TARGETS:-$all_targets}
export CC=${CC:-clang-14} CXX=${CXX:-clang++-14}

# Inputs per target: the longest input tried, and which extra seeds and dictionary it takes.
max_len_of() {
  case $1 in
    quic_streams) echo 8192 ;;
    quic_url) echo 512 ;;
    *) echo 16384 ;;
  esac
}
json_target() { [[ $1 == evaluated_alert || $1 == server_message ]]; }
dict_of() {
  case $1 in
    evaluated_alert | server_message) echo "$fuzz_dir/json.dict" ;;
    config) echo "$fuzz_dir/toml.dict" ;;
    *) echo "" ;;
  esac
}

mkdir -p "$build_dir"
configure_args=(-S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAM_FUZZ=ON
                -DAM_BUILD_TESTS=OFF -DAM_BUILD_BENCHMARKS=OFF)

echo "== configure and build ($CXX) in $build_dir"
cmake "${configure_args[@]}" >"$build_dir/configure.log" 2>&1 || {
  cat "$build_dir/configure.log" >&2
  exit 1
}
cmake --build "$build_dir" -j"${AM_FUZZ_BUILD_JOBS:-2}" --target am_fuzz_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

artifacts=$build_dir/artifacts
logs=$build_dir/logs
mkdir -p "$artifacts" "$logs"
passed=0
failed=0
summary=()

for target in $targets; do
  binary=$build_dir/fuzz/fuzz_$target
  if [[ ! -x $binary ]]; then
    echo "no fuzz target $target" >&2
    exit 1
  fi
  work=$build_dir/corpus/$target
  mkdir -p "$work"
  seeds=("$fuzz_dir/corpus/$target")
  if json_target "$target"; then
    seeds+=("$json_corpus")
  fi
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len_of "$target")"
           -print_final_stats=1 -artifact_prefix="$artifacts/$target-")
  dict=$(dict_of "$target")
  [[ -n $dict && -f $dict ]] && options+=(-dict="$dict")

  echo "== fuzz_$target for ${seconds}s (log: $logs/$target.log)"
  status=0
  "$binary" "${options[@]}" "$work" "${seeds[@]}" >"$logs/$target.log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$target.log" | tail -1)
  corpus_size=$(find "$work" -type f | wc -l)
  if (( status == 0 )); then
    passed=$((passed + 1))
    summary+=("$(printf '%-16s ok      %12s execs  %6s inputs in working corpus' "$target" "${execs:-?}" "$corpus_size")")
  else
    failed=$((failed + 1))
    summary+=("$(printf '%-16s FAILED  %12s execs  (exit %s, see %s)' "$target" "${execs:-?}" "$status" "$logs/$target.log")")
    echo "---- fuzz_$target failed; the end of its log:"
    grep -v '^#[0-9]' "$logs/$target.log" | tail -60
    echo "---- reproducer(s):"
    ls -1 "$artifacts/$target-"* 2>/dev/null || true
  fi
done

echo "== summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
echo "fuzz: $passed passed, $failed failed"
(( failed == 0 ))
