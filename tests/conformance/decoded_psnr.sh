#!/usr/bin/env bash
# The PSNR the program reports is that of the picture a decoder shows: every
# frame's line (-v) and the summary's means and global figure equal the PSNR
# of the independent decoder's frames against the source, for frames nobody
# keeps as a reference (B frames, intra-only streams) under a strong loop
# filter. A reconstruction dump changes no figure, SSIM included, and frame
# threads that give the stream of one thread give its figures.
#   decoded_psnr.sh OVIK
set -u
here=$(cd "$(dirname "$0")" && pwd)
ovik=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
clip=$here/../data/launch_qcif_cut_48f.y4m
frames=12
python3 "$here/y4m_frames.py" "$clip" "$tmp/src.yuv" $frames

# name | options | thread counts that give the stream of one thread (constant
# QPs; with MBAFF, 4 threads and more search a shorter vector range)
rows=$(cat <<ROWS
b-frames|--qp 24 --bframes 2 --deblock 6:6|2 8
b-frames-cavlc-8x8|--qp 28 --bframes 3 --no-cabac --8x8dct --deblock 6:6|2 8
intra-only|--qp 30 --keyint 1 --deblock 6:6|2 8
mbaff-b-frames|--interlaced --qp 24 --bframes 2 --deblock 6:6|2
ROWS
)

passed=0 failed=0
bad() { echo "FAIL $*"; failed=$((failed + 1)); }
# Same stream but for the version SEI.
same_stream() { python3 "$here/strip_sei.py" "$1" "$1.nosei" && python3 "$here/strip_sei.py" "$2" "$2.nosei" &&
  cmp -s "$1.nosei" "$2.nosei"; }
# The figures alone: the bit rate counts the version text, which names the
# thread count.
figures() { grep -E 'PSNR|SSIM' "$1" | sed 's/ size=[0-9]* bytes//; s/  size: *[0-9.]*//; s/ kb\/s:.*//'; }

while IFS='|' read -r name opts threads; do
  out=$tmp/$name
  # shellcheck disable=SC2086
  if ! "$ovik" $opts --frames $frames -v -o "$out.264" "$clip" 2>"$out.log"; then
    bad "$name: encode failed: $(tail -n 3 "$out.log")"; continue
  fi
  if ! node "$here/decode.js" "$out.264" "$out.dec.yuv" >/dev/null 2>"$out.dlog"; then
    bad "$name: decoder: $(head -n 5 "$out.dlog")"; continue
  fi
  if ! msg=$(python3 - "$out.log" "$tmp/src.yuv" "$out.dec.yuv" 176 144 $frames 2>&1 <<'PY'
import math, re, struct, sys
log, src, dec = open(sys.argv[1]).read(), open(sys.argv[2], 'rb').read(), open(sys.argv[3], 'rb').read()
w, h, n = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
size = w * h * 3 // 2
if len(dec) != n * size:
    sys.exit('decoded %d bytes, not %d frames' % (len(dec), n))

def psnr(sqe, samples):
    mse = sqe / (65025.0 * samples)
    return 100.0 if mse <= 1e-10 else struct.unpack('f', struct.pack('f', -10.0 * math.log10(mse)))[0]

def sqe(i):
    planes, pos = [], i * size
    for count in (w * h, w * h // 4, w * h // 4):
        a, b = src[pos:pos + count], dec[pos:pos + count]
        planes.append(sum((x - y) * (x - y) for x, y in zip(a, b)))
        pos += count
    return planes

# Frame lines in coding order; an IDR (POC 0) starts after every frame shown so far.
lines = re.findall(r'frame=\s*\d+ .*Slice:(\w) Poc:(\d+) .* PSNR Y:\s*([\d.]+) U:\s*([\d.]+) V:\s*([\d.]+)', log)
if len(lines) != n:
    sys.exit('%d frame lines, not %d' % (len(lines), n))
base, shown, errors = 0, -1, []
sums = {t: [0.0, 0.0, 0.0, 0.0] for t in 'PBI'}
total_sqe = 0
for t, poc, *said in lines:
    if int(poc) == 0:
        base = shown + 1
    i = base + int(poc) // 2
    shown = max(shown, i)
    s = sqe(i)
    got = [psnr(s[0], w * h), psnr(s[1], w * h // 4), psnr(s[2], w * h // 4)]
    if ['%5.2f' % v for v in got] != ['%5.2f' % float(v) for v in said]:
        errors.append('frame %d (%s): says Y:%s U:%s V:%s, decoded Y:%5.2f U:%5.2f V:%5.2f' % (i, t, *said, *got))
    for k in range(3):
        sums[t][k] += got[k]
    sums[t][3] += psnr(sum(s), size)
    total_sqe += sum(s)
mean = [sum(sums[t][k] for t in 'PBI') / n for k in range(4)]
want = 'PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f' % (*mean, psnr(total_sqe, n * size))
said = re.search(r'(?m)(?<=\]: )PSNR Mean Y:.*Global:\s*[\d.]+', log)
if not said or said.group(0) != want:
    errors.append('summary says "%s", decoded "%s"' % (said.group(0) if said else None, want))
sys.exit('; '.join(errors) if errors else 0)
PY
  ); then
    bad "$name: $msg"; continue
  fi
  figures "$out.log" >"$out.fig"
  same=1
  # shellcheck disable=SC2086
  "$ovik" $opts --frames $frames -v --dump-yuv "$out.rec.yuv" -o "$out.dump.264" "$clip" 2>"$out.dump.log"
  cmp -s "$out.264" "$out.dump.264" || { bad "$name: the dump changes the stream"; same=0; }
  figures "$out.dump.log" | cmp -s - "$out.fig" || { bad "$name: the dump changes the figures"; same=0; }
  for t in $threads; do
    # shellcheck disable=SC2086
    "$ovik" $opts --frames $frames -v --threads $t -o "$out.t$t.264" "$clip" 2>"$out.t$t.log"
    same_stream "$out.264" "$out.t$t.264" || { bad "$name: --threads $t gives another stream"; same=0; continue; }
    figures "$out.t$t.log" | cmp -s - "$out.fig" || { bad "$name: --threads $t gives other figures"; same=0; }
  done
  [ $same = 1 ] && passed=$((passed + 1))
done <<<"$rows"

echo "decoded PSNR: $passed passed, $failed failed"
[ "$failed" = 0 ]
