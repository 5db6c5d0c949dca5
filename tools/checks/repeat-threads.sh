#!/usr/bin/env bash
# Identical streams from two runs at 8 threads under rate control that
# follows frames still being coded; skipped when build/native holds no program.
cd "$(dirname "$0")/../.."
if [ ! -x build/native/ovik ]; then
  echo "repeatable streams: no program yet"
  exit 0
fi
exec bash tests/conformance/repeat_threads.sh "$PWD/build/native/ovik"
