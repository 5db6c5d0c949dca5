#!/usr/bin/env bash
# Installs from Debian's packages (and npm) what building ("build") or
# testing ("test") needs. Idempotent; quiet when everything is there.
# OVIK_NO_INSTALL=1 installs nothing: it only names the missing packages,
# for machines whose packages are managed otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-build}
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
pkgs="cmake ninja-build g++ make"
if [ "$what" = test ]; then
  pkgs="$pkgs googletest libbenchmark-dev g++-powerpc-linux-gnu qemu-user mkvtoolnix python3 pkg-config"
  pkgs="$pkgs clang libclang-rt-14-dev" # the libFuzzer targets (tools/checks/fuzz.sh)
  pkgs="$pkgs libopenh264-dev" # the second decoder of the conformance matrix
fi
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ] && [ "${OVIK_NO_INSTALL:-0}" = 1 ]; then
  echo "install-deps: not installing (OVIK_NO_INSTALL=1), missing Debian packages:$missing" >&2
elif [ -n "$missing" ]; then
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
# The test decoder: libav.js from npm (package-lock.json), run by Node.js.
if [ "$what" = test ] && [ -f package-lock.json ]; then
  if [ "${OVIK_NO_INSTALL:-0}" = 1 ]; then
    command -v node >/dev/null ||
      echo "install-deps: not installing (OVIK_NO_INSTALL=1), missing Debian package: nodejs" >&2
    [ -d node_modules/libav.js ] ||
      echo "install-deps: not installing (OVIK_NO_INSTALL=1), missing the test decoder libav.js: npm ci in $PWD" >&2
  else
    command -v npm >/dev/null || $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null
    [ -d node_modules/libav.js ] || npm ci --no-audit --no-fund --loglevel=error
  fi
fi
