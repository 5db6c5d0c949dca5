#!/usr/bin/env bash
# tools/install-deps.sh under OVIK_NO_INSTALL=1 installs nothing: in a copy of
# the script beside a package-lock.json and no node_modules, with npm, apt-get
# and sudo standing in as programs that only record their call, it names the
# missing test decoder and calls none of them.
# Argument: the source tree.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/tools" "$tmp/bin"
cp "$src/tools/install-deps.sh" "$tmp/tree/tools/"
cp "$src/package-lock.json" "$tmp/tree/"
for p in npm apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$p" "$tmp" >"$tmp/bin/$p"
  chmod +x "$tmp/bin/$p"
done
PATH="$tmp/bin:$PATH" OVIK_NO_INSTALL=1 bash "$tmp/tree/tools/install-deps.sh" test 2>"$tmp/err"
if [ -e "$tmp/calls" ]; then
  echo "installed under OVIK_NO_INSTALL=1:"; cat "$tmp/calls"; exit 1
fi
grep -q "missing the test decoder libav.js" "$tmp/err" || { echo "the decoder is not named:"; cat "$tmp/err"; exit 1; }
echo ok
