#!/usr/bin/env bash
# The second decoder's harness itself: a known I_PCM stream and a cropped P
# stream decode to their frames exactly; a truncated stream, a damaged slice
# header and a damaged last slice are refused; lossless, B-frame and
# interlaced streams are left out with their reason (status 3).
#   selftest_openh264.sh OPENH264_DECODE OVIK
set -u
here=$(cd "$(dirname "$0")" && pwd)
dec=$1
ovik=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
clip=$here/../data/launch_qcif_cut_48f.y4m
python3 "$here/make_pcm_stream.py" 48 32 3 "$clip" "$tmp/pcm.264" "$tmp/pcm.yuv"
python3 "$here/crop_y4m.py" "$clip" "$tmp/162x120.y4m" 162 120 6
enc() { # name, options...: a stream and its reconstruction
  local name=$1; shift
  "$ovik" --subme 5 "$@" --dump-yuv "$tmp/$name.rec.yuv" -o "$tmp/$name.264" "$tmp/162x120.y4m" 2>/dev/null
}
enc p --qp 28 --keyint 4 --ref 2 --8x8dct
enc p-cavlc --crf 24 --keyint 3 --no-cabac --partitions all
enc lossless --qp 0 --keyint 1
enc b --qp 26 --bframes 2
enc interlaced --qp 26 --interlaced
python3 - "$tmp" <<'PY'
import sys
d = sys.argv[1]
b = bytearray(open(d + '/pcm.264', 'rb').read())
i = b.index(b'\x00\x00\x00\x01\x65') + 6
b[i] ^= 0x40
open(d + '/header.264', 'wb').write(b)
open(d + '/trunc.264', 'wb').write(b[:5000])
s = bytearray(open(d + '/p.264', 'rb').read())
i = s.index(b'\x00\x00\x01\x65')
s[(i + s.index(b'\x00\x00\x01', i + 3)) // 2] ^= 0x5a
open(d + '/slice.264', 'wb').write(s)
PY
passed=0 failed=0
check() { if "$@"; then passed=$((passed + 1)); else echo "OpenH264 harness self-test failed: $*"; failed=$((failed + 1)); fi; }
exact() { "$dec" "$1" "$tmp/dec.yuv" >/dev/null && cmp -s "$2" "$tmp/dec.yuv"; }
refused() { "$dec" "$1" "$tmp/bad.yuv" >/dev/null 2>&1; [ $? = 1 ]; }
left_out() { [ "$("$dec" "$1" "$tmp/out.yuv")" = "out of reach: $2" ]; }
check exact "$tmp/pcm.264" "$tmp/pcm.yuv"
check exact "$tmp/p.264" "$tmp/p.rec.yuv"
check exact "$tmp/p-cavlc.264" "$tmp/p-cavlc.rec.yuv"
check refused "$tmp/trunc.264"
check refused "$tmp/header.264"
check refused "$tmp/slice.264"
check left_out "$tmp/lossless.264" lossless
check left_out "$tmp/b.264" "B slices"
check left_out "$tmp/interlaced.264" interlaced
echo "OpenH264 harness: $passed passed, $failed failed"
[ "$failed" = 0 ]
