#!/usr/bin/env bash
# Configures and builds into build/ (extra CMake arguments are passed through); with AM_TARGETS
# set (names separated by blanks), only those targets and what they need are built.
#
# The build type is Release (optimised, no debug information) for the demo and the tests alike:
# the same options give the same objects, so the test command builds only the tests on top of
# what the demo built. Debugging and sanitizer builds have trees of their own
# (scripts/sanitize.sh).
#
# The build shows how far it is as it goes: on a terminal one line that updates, elsewhere the
# build tool's percentage lines, each with the time since the start. Compiler messages are shown
# whole, and a failed step ends the script with its error. The whole output is kept in
# build/configure.log and build/build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
start=$SECONDS

echo "build: configuring"
if ! cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >build/configure.log 2>&1; then
  cat build/configure.log >&2
  echo "build: configuring failed (build/configure.log)" >&2
  exit 1
fi

tty=0
cols=80
if [[ -t 1 ]]; then
  tty=1
  cols=$(stty size </dev/tty 2>/dev/null | cut -d' ' -f2) || true
  [[ $cols =~ ^[0-9]+$ ]] && ((cols > 20)) || cols=80
fi

progress() {
  local line text t
  while IFS= read -r line; do
    if [[ $line =~ ^\[\ *([0-9]+)%\]\ (.*)$ ]]; then
      t=$((SECONDS - start))
      text=$(printf 'build: %3d%% %dm%02ds %s' "${BASH_REMATCH[1]}" $((t / 60)) $((t % 60)) \
        "${BASH_REMATCH[2]}")
      if ((tty)); then
        printf '\r\033[K%s' "${text:0:$((cols - 1))}"
      else
        printf '%s\n' "$text"
      fi
    elif [[ $line == "Consolidate compiler generated dependencies"* ||
            $line == "Scanning dependencies of target"* ]]; then
      continue
    else
      ((tty)) && printf '\r\033[K'
      printf '%s\n' "$line"
    fi
  done
  ((tty)) && printf '\r\033[K'
  return 0
}

set +e
targets=()
for t in ${AM_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build build -j"$(nproc)" "${targets[@]}" 2>&1 | tee build/build.log | progress
status=${PIPESTATUS[0]}
set -e
t=$((SECONDS - start))
if ((status != 0)); then
  echo "build: failed after $((t / 60))m$((t % 60))s (the whole output: build/build.log)" >&2
  exit "$status"
fi
echo "build: done in $((t / 60))m$((t % 60))s"
