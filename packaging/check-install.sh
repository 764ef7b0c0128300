#!/usr/bin/env bash
# Checks what a user gets from an install: builds a Release tree without tests in a temporary
# directory (or takes a tree already built), installs it into a temporary prefix and checks the
# layout, renders the man pages (any groff warning fails), loads the bash, zsh and fish
# completions, builds the Debian package, installs it with dpkg, runs the installed
# alert-monitor --version and removes the package.
#
#   bash packaging/check-install.sh            # as root (dpkg -i)
#   bash packaging/check-install.sh build      # the tree in build/, brought up to date (CI)
#   KEEP=1 bash packaging/check-install.sh     # keeps the temporary directory
#   WORK=/tmp/alert-monitor-check.XXXX bash packaging/check-install.sh
#                                              # reuses a kept directory: the build is incremental
#
# Needs: cmake, a C++ compiler and the build dependencies; groff-base, man-db, and dpkg-dev and
# file (for cpack), bash-completion, zsh and fish, which it installs with apt-get (without what
# they merely recommend) when they are missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
given_build=""
if [[ -n ${1:-} ]]; then
  given_build=$(cd "$1" && pwd)
  [[ -f $given_build/CMakeCache.txt ]] || { echo "FAIL: $1 is not a configured tree" >&2; exit 1; }
fi
if [[ -n ${WORK:-} ]]; then
  work=$WORK
  KEEP=1
  mkdir -p "$work"
  rm -rf "$work/prefix" "$work"/build/*.deb "$work"/*.deb
else
  work=$(mktemp -d /tmp/alert-monitor-check.XXXXXX)
fi
jobs=$(nproc 2>/dev/null || echo 2)
pkg=alert-monitor
version=0.5.44
installed_by_us=0

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

cleanup() {
  local rc=$?
  if [[ $installed_by_us == 1 ]]; then
    dpkg --purge "$pkg" >/dev/null 2>&1 || true
  fi
  if [[ ${KEEP:-0} == 1 ]]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT

[[ $(id -u) == 0 ]] || fail "run as root: the package is installed with dpkg -i"

step "tools"
need=()
command -v groff >/dev/null || need+=(groff-base)
command -v man >/dev/null || need+=(man-db)
command -v file >/dev/null || need+=(file)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
[[ -r /usr/share/bash-completion/bash_completion ]] || need+=(bash-completion)
command -v zsh >/dev/null || need+=(zsh)
command -v fish >/dev/null || need+=(fish)
if ((${#need[@]})); then
  echo "installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" \
    >/dev/null
fi
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
  fail "$pkg is already installed on this machine; remove it first (dpkg -r $pkg)"
fi

if [[ -n $given_build ]]; then
  build=$given_build
  step "bring $build up to date"
else
  build=$work/build
  step "configure and build (Release, no tests) in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DAM_BUILD_TESTS=OFF -DAM_BUILD_BENCHMARKS=OFF >"$work/configure.log" 2>&1 ||
    { tail -30 "$work/configure.log"; fail "configure"; }
fi
[[ -f $build/CPackConfig.cmake ]] ||
  fail "no CPackConfig.cmake: the top-level CMakeLists.txt does not include cmake/packaging.cmake"
cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1 ||
  { tail -30 "$work/build.log"; fail "build"; }

step "install into $work/prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "install"; }
expected_exec=(bin/alert-monitor bin/alert-feed)
expected_files=(
  share/doc/alert-monitor/alert-monitor.toml.example
  share/doc/alert-monitor/README.md
  share/doc/alert-monitor/copyright
  share/doc/alert-monitor/changelog.Debian.gz
  share/man/man1/alert-monitor.1.gz
  share/man/man1/alert-feed.1.gz
  share/man/man5/alert-monitor.toml.5.gz
  share/bash-completion/completions/alert-monitor
  share/zsh/vendor-completions/_alert-monitor
  share/fish/vendor_completions.d/alert-monitor.fish
)
for f in "${expected_exec[@]}"; do
  [[ -x $prefix/$f ]] || fail "missing or not executable: $f"
done
for f in "${expected_files[@]}"; do
  [[ -s $prefix/$f ]] || fail "missing or empty: $f"
done
extra=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort |
  grep -vxF -f <(printf '%s\n' "${expected_exec[@]}" "${expected_files[@]}") || true)
[[ -z $extra ]] || fail "unexpected installed files:"$'\n'"$extra"
"$prefix/bin/alert-monitor" --version | grep -qx "alert-monitor $version (.*)" ||
  fail "installed alert-monitor --version"
echo "layout ok: $(cd "$prefix" && find . -type f | wc -l) files"

step "example configuration loads"
# It must get past the configuration; with no terminal the program then stops at raw mode
# (or earlier, at the unreachable broker), never at the parser.
out=$(cd "$work" && timeout 10 "$prefix/bin/alert-monitor" \
  -c "$prefix/share/doc/alert-monitor/alert-monitor.toml.example" \
  --rabbitmq-url amqp://127.0.0.1:1 </dev/null 2>&1 >/dev/null || true)
grep -q '^Starting Alert Monitor' <<<"$out" || { echo "$out"; fail "no banner"; }
! grep -q 'Failed to parse config\|Failed to load config' <<<"$out" ||
  { echo "$out"; fail "example configuration does not load"; }
# The commented-out keys (#key = value) are valid too.
sed -E 's/^#([a-z_]+ = )/\1/' "$prefix/share/doc/alert-monitor/alert-monitor.toml.example" \
  >"$work/all-keys.toml"
out=$(cd "$work" && timeout 10 "$prefix/bin/alert-monitor" -c "$work/all-keys.toml" \
  </dev/null 2>&1 >/dev/null || true)
! grep -q 'Failed to parse config\|Failed to load config' <<<"$out" ||
  { echo "$out"; fail "example configuration with every key set does not load"; }

step "man pages render without warnings"
for page in man1/alert-monitor.1 man1/alert-feed.1 man5/alert-monitor.toml.5; do
  warnings=$(gzip -dc "$prefix/share/man/$page.gz" | groff -ww -man -Tutf8 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "$warnings"; fail "groff warnings in $page"; }
  lines=$(gzip -dc "$prefix/share/man/$page.gz" | groff -man -Tutf8 2>/dev/null | wc -l)
  ((lines > 20)) || fail "$page renders to $lines lines"
  echo "$page: $lines lines"
done

step "completions load"
comp=$prefix/share
bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  source "$1"
  complete -p alert-monitor >/dev/null
  COMP_WORDS=(alert-monitor --protocol ""); COMP_CWORD=2
  COMP_LINE="alert-monitor --protocol "; COMP_POINT=${#COMP_LINE}
  _alert_monitor alert-monitor "" --protocol
  [[ "${COMPREPLY[*]}" == "ws quic" ]] || { echo "bash: --protocol gave: ${COMPREPLY[*]}"; exit 1; }
  COMP_WORDS=(alert-monitor -t ""); COMP_LINE="alert-monitor -t "; COMP_POINT=${#COMP_LINE}
  _alert_monitor alert-monitor "" -t
  [[ "${COMPREPLY[*]}" == "A B C" ]] || { echo "bash: -t gave: ${COMPREPLY[*]}"; exit 1; }
' bash "$comp/bash-completion/completions/alert-monitor" || fail "bash completion"
echo "bash ok"
zsh -n "$comp/zsh/vendor-completions/_alert-monitor" || fail "zsh completion syntax"
zsh -f -c '
  fpath=("$1" $fpath)
  autoload -Uz compinit && compinit -u -d "$2"
  [[ ${_comps[alert-monitor]} == _alert-monitor ]] || { print "zsh: not registered"; exit 1 }
  autoload -Uz +X _alert-monitor || exit 1
' zsh "$comp/zsh/vendor-completions" "$work/zcompdump" || fail "zsh completion"
echo "zsh ok"
fish_out=$(fish --no-config -c '
  source $argv[1]
  complete -C"alert-monitor --protocol "
  complete -C"alert-monitor --tier "
  complete -C"alert-monitor --"
' "$comp/fish/vendor_completions.d/alert-monitor.fish") || fail "fish completion"
for want in quic ws A B C --config --rabbitmq-url --websocket-url --api-key --protocol \
  --quic-url --tier --lines --standard --help --version; do
  grep -q "^$want\b" <<<"$fish_out" || { echo "$fish_out"; fail "fish: no $want"; }
done
echo "fish ok"

step "Debian package"
# The package goes to the scratch directory, whichever tree it comes from.
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) ||
  { tail -30 "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/"$pkg"_"$version"-*.deb)
dpkg-deb -f "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
[[ -n $depends ]] || fail "empty Depends"
[[ $(dpkg-deb -f "$deb" Package) == "$pkg" ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Version) == "$version"-* ]] || fail "package version"
# Every package that owns a library the executables link directly (DT_NEEDED) is in Depends.
dep_names=$(sed -E 's/ \([^)]*\)//g; s/ *[,|] */\n/g' <<<"$depends")
for exe in "$prefix/bin/alert-monitor" "$prefix/bin/alert-feed"; do
  needed=$(objdump -p "$exe" | awk '$1 == "NEEDED" {print $2}')
  [[ -n $needed ]] || fail "no NEEDED entries in $exe"
  for lib in $(ldd "$exe" | awk -v needed="$needed" '
      BEGIN { n = split(needed, a, "\n"); for (i = 1; i <= n; i++) want[a[i]] = 1 }
      $2 == "=>" && ($1 in want) && $3 ~ /^\// { print $3 }'); do
    real=$(readlink -f "$lib")
    owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$real" 2>/dev/null || true)
    owner=${owner%%$'\n'*}; owner=${owner%%:*}
    [[ -n $owner ]] || fail "no package owns $lib"
    # The package itself, or a virtual package it provides (libspdlog1.10 provides
    # libspdlog1.10-fmt9, which is what its shlibs file names).
    names=("$owner")
    provides=$(dpkg-query -W -f='${Provides}' "$owner" 2>/dev/null || true)
    for p in ${provides//,/ }; do
      [[ $p == [a-z0-9]* ]] && names+=("$p")
    done
    found=0
    for n in "${names[@]}"; do
      if grep -qxF "$n" <<<"$dep_names"; then found=1; fi
    done
    ((found)) || fail "$owner (for $(basename "$lib")) missing from Depends: $depends"
  done
done
echo "Depends covers every linked library"
dpkg-deb -c "$deb" | awk '{print $6}' | grep -q '^\./usr/bin/alert-monitor$' ||
  fail "the package has no /usr/bin/alert-monitor"

step "dpkg -i, run, remove"
installed_by_us=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
/usr/bin/alert-monitor --version
/usr/bin/alert-monitor --version | grep -qx "alert-monitor $version (.*)" ||
  fail "installed /usr/bin/alert-monitor --version"
/usr/bin/alert-feed --help >/dev/null || fail "installed alert-feed --help"
[[ $(man -w alert-monitor 2>/dev/null) == /usr/share/man/man1/alert-monitor.1.gz ]] ||
  fail "man -w alert-monitor"
[[ $(man -w 5 alert-monitor.toml 2>/dev/null) == /usr/share/man/man5/alert-monitor.toml.5.gz ]] ||
  fail "man -w 5 alert-monitor.toml"
dpkg --purge "$pkg" >/dev/null
installed_by_us=0
[[ ! -e /usr/bin/alert-monitor ]] || fail "/usr/bin/alert-monitor left after removal"

step "all install checks passed"
