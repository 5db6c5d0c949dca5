#!/usr/bin/env bash
# A plain configure and build on a machine with only a compiler and CMake:
# GoogleTest and Google Benchmark are hidden from the find, the default
# generator is used, and the library and both programs must still build,
# with a configure message for each missing package.
set -uo pipefail
cd "$(dirname "$0")/../.."
dir=build/plain
rm -rf "$dir"
fail() { echo "plain build: $1"; echo "plain build: 0 passed, 1 failed"; exit 1; }
cmake -S . -B "$dir" -DOVIK_GTEST_SOURCE_DIR=/nonexistent -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; fail "configure failed"; }
grep -q "GoogleTest not found" "$dir.configure.log" || fail "no message on the missing GoogleTest"
grep -q "Google Benchmark not found" "$dir.configure.log" || fail "no message on the missing Google Benchmark"
cmake --build "$dir" -j"${OVIK_JOBS:-$(nproc)}" >"$dir.build.log" 2>&1 || { tail -n 40 "$dir.build.log"; fail "build failed"; }
for f in ovik ovik-spe libovik.a; do
  [ -e "$dir/$f" ] || fail "$f not built"
done
echo "plain build: 1 passed, 0 failed"
