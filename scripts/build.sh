#!/usr/bin/env bash
# Configures and builds into build/ (extra CMake arguments are passed through); with AM_TARGETS
# set (names separated by blanks), only those targets and what they need are built.
#
# The build type is Release (optimised, no debug information) for the demo and the tests alike:
# the same options give the same objects, so the test command builds only the tests on top of
# what the demo built. Debugging and sanitizer builds have trees of their own
# (scripts/sanitize.sh).
#
# A new build/ is generated for Ninja when it is installed (it keeps both cores busy where make
# leaves one idle while a long unit compiles); an existing one keeps the generator it has.
#
# The build shows how far it is as it goes: on a terminal one line that updates, elsewhere the
# build tool's progress lines, each with the percentage done and the time since the start. Compiler messages are shown
# whole, and a failed step ends the script with its error. The whole output is kept in
# build/configure.log and build/build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
start=$SECONDS

generator=()
if [[ ! -f build/CMakeCache.txt ]] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
echo "build: configuring"
if ! cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@" \
  >build/configure.log 2>&1; then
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

# Shows one line of the build tool's output; its progress lines (make's "[ 42%] ...", Ninja's
# "[21/50] ...") as progress.
show() {
  local line=$1 t
  if [[ $line =~ ^\[\ *([0-9]+)%\]\ (.*)$ || $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]]; then
    # make names a step as it starts, Ninja (writing to a pipe) once it has finished.
    if ((${#BASH_REMATCH[@]} == 4)); then
      percent=$((BASH_REMATCH[2] > 0 ? 100 * BASH_REMATCH[1] / BASH_REMATCH[2] : 0))
      step=${BASH_REMATCH[3]}
      ongoing=""
    else
      percent=${BASH_REMATCH[1]}
      step=${BASH_REMATCH[2]}
      ongoing=$step
    fi
    shown=$SECONDS
    t=$((SECONDS - start))
    text=$(printf 'build: %3d%% %dm%02ds %s' "$percent" $((t / 60)) $((t % 60)) "$step")
    if ((tty)); then
      printf '\r\033[K%s' "${text:0:$((cols - 1))}"
    else
      printf '%s\n' "$text"
    fi
  elif [[ $line == "Consolidate compiler generated dependencies"* ||
          $line == "Scanning dependencies of target"* ]]; then
    return 0
  else
    ((tty)) && printf '\r\033[K'
    printf '%s\n' "$line"
  fi
}

# A unit that takes a minute to compile prints nothing meanwhile: the time goes on every few
# seconds on a terminal, and every 15 seconds on a line of its own elsewhere.
tick() {
  local t=$((SECONDS - start))
  [[ -n $percent ]] || return 0
  text=$(printf 'build: %3d%% %dm%02ds %s' "$percent" $((t / 60)) $((t % 60)) \
    "${ongoing:-still working}")
  if ((tty)); then
    printf '\r\033[K%s' "${text:0:$((cols - 1))}"
  elif ((SECONDS - shown >= 15)); then
    shown=$SECONDS
    printf '%s%s\n' "$text" "${ongoing:+ (still working)}"
  fi
}

progress() {
  local chunk pending="" rc
  percent="" step="" ongoing="" shown=$SECONDS
  for (( ; ; )); do
    rc=0
    IFS= read -r -t 3 chunk || rc=$?
    if ((rc == 0)); then
      show "$pending$chunk"
      pending=""
      continue
    fi
    if ((rc > 128)); then  # nothing for 3 s; a line read in part is kept for its end
      pending+=$chunk
      tick
      continue
    fi
    [[ -z $pending$chunk ]] || show "$pending$chunk"
    break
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
