#!/usr/bin/env bash
# Decoder conformance and identical streams across thread counts and
# architectures; skipped when build/native holds no program.
cd "$(dirname "$0")/../.."
if [ ! -x build/native/ovik ]; then
  echo "conformance matrix: no program yet"
  exit 0
fi
exec bash tests/conformance/matrix.sh "$PWD/build/native/ovik" "$PWD/build/ppc/ovik"
