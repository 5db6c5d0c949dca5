#!/usr/bin/env bash
# Fresh Debian 12 machine: installs what the build needs, builds both programs
# natively and encodes the bundled sample clip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh build
cmake -S . -B build/release -G Ninja -DOVIK_TESTS=OFF -DOVIK_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
if [ -x build/release/ovik ]; then
  build/release/ovik --qp 26 --subme 5 -o build/sample.264 tests/data/launch_qcif_cut_48f.y4m
  echo "encoded tests/data/launch_qcif_cut_48f.y4m into build/sample.264"
else
  echo "built the encoder library; the ovik program does not exist yet"
fi
