#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it with lintian:
# errors fail, warnings and notes are listed.
#
#   bash packaging/lint-package.sh [BUILD_DIR]       (default build)
#
# Needs dpkg-dev (dpkg-shlibdeps), file (cpack looks at every installed file with it) and
# lintian, which it installs when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

need=()
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
command -v lintian >/dev/null || need+=(lintian)
if ((${#need[@]})); then
  echo "lint-package: installing ${need[*]}"
  as_root=()
  [[ $(id -u) -eq 0 ]] || as_root=(sudo)
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${need[@]}" >/dev/null
fi

rm -f "$build"/alert-monitor_*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { tail -30 "$build/cpack.log"; exit 1; }
deb=$(ls "$build"/alert-monitor_*.deb)
echo "package: $deb"
# lintian refuses to run as root unless told it may.
lintian --allow-root --display-info --fail-on error "$deb"
echo "lintian: no errors"
