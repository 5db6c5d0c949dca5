#!/usr/bin/env bash
# The harness itself: a known I_PCM stream decodes to its frames exactly, and a
# truncated one, one with a damaged slice header and one with a short start
# code before its parameter sets are each refused.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 "$here/make_pcm_stream.py" 48 32 3 "$here/../data/launch_qcif_cut_48f.y4m" "$tmp/pcm.264" "$tmp/pcm.yuv"
passed=0 failed=0
check() { if "$@"; then passed=$((passed + 1)); else echo "harness self-test failed: $*"; failed=$((failed + 1)); fi; }
good() { node "$here/decode.js" "$tmp/pcm.264" "$tmp/dec.yuv" >/dev/null && cmp -s "$tmp/pcm.yuv" "$tmp/dec.yuv"; }
refused() { ! node "$here/decode.js" "$1" "$tmp/bad.yuv" >/dev/null 2>&1; }
check good
head -c 5000 "$tmp/pcm.264" >"$tmp/trunc.264"
check refused "$tmp/trunc.264"
python3 - "$tmp" <<'PY'
import sys
d = sys.argv[1]
b = bytearray(open(d + '/pcm.264', 'rb').read())
i = b.index(b'\x00\x00\x00\x01\x65') + 6
b[i] ^= 0x40
open(d + '/header.264', 'wb').write(b)
open(d + '/short.264', 'wb').write(open(d + '/pcm.264', 'rb').read()[1:])
PY
check refused "$tmp/header.264"
check refused "$tmp/short.264"
echo "conformance harness: $passed passed, $failed failed"
[ "$failed" = 0 ]
