#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and builds and runs a caller
# of the library against it, the way a program using an installed ovik would.
# Arguments: build dir, C++ compiler, pkg-config, caller source, then the
# emulator command that runs the compiler's programs (none for native builds).
set -euo pipefail
build=$1 cxx=$2 pkgconfig=$3 src=$4
shift 4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
for f in bin/ovik bin/ovik-spe include/ovik.h; do
  [ -e "$tmp/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
pc=$(find "$tmp/prefix" -name ovik.pc)
[ -n "$pc" ] || { echo "not installed: ovik.pc"; exit 1; }
lib=$(find "$tmp/prefix" -name libovik.a)
[ -n "$lib" ] || { echo "not installed: libovik.a"; exit 1; }

# Only the installed file is seen: no other search path, no build-tree flags.
flags=$(PKG_CONFIG_LIBDIR=$(dirname "$pc") PKG_CONFIG_PATH= "$pkgconfig" --cflags --libs ovik)
echo "pkg-config --cflags --libs ovik: $flags"
case "$flags" in *"$tmp/prefix"*) ;; *) echo "the flags do not name the install prefix"; exit 1 ;; esac
# C++11 on purpose: the public header must not need more.
"$cxx" -std=c++11 -Wall -Wextra -Werror -pedantic -o "$tmp/caller" "$src" $flags
"$@" "$tmp/caller"
