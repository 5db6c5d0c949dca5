#!/usr/bin/env bash
# Conformance matrix: every row encodes a clip with the native program and
# requires that the independent decoder decodes the stream without a message
# and that its frames equal the encoder's reconstruction (--dump-yuv) byte for
# byte (and the source itself for lossless rows). Every hand-written row is
# also encoded with 1, 2, 5 and 8 threads, which must give the same bytes; the
# generated rows (pairwise.txt) run at their own thread count. Given PowerPC
# programs, the same rows under qemu-ppc on a 7400 and on a 750 must give the
# same bytes too. The version SEI carries the option text, thread count
# included, so the comparisons leave it out.
#   matrix.sh NATIVE_OVIK [PPC_OVIK]
set -u
here=$(cd "$(dirname "$0")" && pwd)
ovik=$1
ppc=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
data=$here/../data
clip=$data/launch_qcif_cut_48f.y4m
# Sizes that are not multiples of 16, cut from the sample clip.
python3 "$here/crop_y4m.py" "$clip" "$tmp/162x122.y4m" 162 122 9
python3 "$here/crop_y4m.py" "$clip" "$tmp/32x18.y4m" 32 18 3
python3 "$here/crop_y4m.py" "$clip" "$tmp/16x16.y4m" 16 16 4
python3 "$here/crop_y4m.py" "$clip" "$tmp/48x16.y4m" 48 16 3
python3 "$here/crop_y4m.py" "$clip" "$tmp/112x80.y4m" 112 80 20
# Frames whose type and QP the caller forces, some under a VBV buffer.
printf '0 I 30\n3 P 40\n4 b 35\n7 P -1\n9 P 20\n' >"$tmp/forced.qp"
default_base="--no-cabac --subme 5 --keyint 1"
cabac="--subme 5 --keyint 1"

# name | clip | frames | options | base options (empty: $default_base) | threads
# (empty: 1, then 2, 5 and 8 must give the same bytes; else the row's own)
rows=$(cat <<ROWS
qp26|$clip|5|--qp 26
qp0-lossless|$clip|3|--qp 0
qp1|$clip|2|--qp 1
qp51|$clip|3|--qp 51
qp12-8x8|$clip|3|--qp 12 --8x8dct
qp30-8x8-jvt|$clip|3|--qp 30 --8x8dct --cqm jvt
qp20-custom|$clip|3|--qp 20 --8x8dct --cqmfile $data/custom.cqm
qp36-nodeblock|$clip|3|--qp 36 --no-deblock
qp40-deblock-offsets|$clip|3|--qp 40 --deblock 6:-6
qp24-deblock-neg|$clip|3|--qp 24 --deblock -3:2
odd-size|$tmp/162x122.y4m|9|--qp 28
tiny-size|$tmp/32x18.y4m|3|--qp 22 --8x8dct
one-macroblock|$tmp/16x16.y4m|4|--qp 30
one-row|$tmp/48x16.y4m|3|--qp 18 --deblock 2:2
crf23|$clip|8|--crf 23
crf24-cabac|$clip|6|--crf 24|--subme 5 --keyint 1
crf16-8x8|$clip|6|--crf 16 --8x8dct
crf32-aq-strong|$clip|6|--crf 32 --aq-strength 2.5
crf20-no-aq|$clip|5|--crf 20 --aq-mode 0
crf28-odd-size|$tmp/162x122.y4m|9|--crf 28 --aq-strength 0.5
crf0-lossless|$clip|2|--crf 0
crf26-qprange|$clip|6|--crf 26 --qpmin 24 --qpmax 27
abr300|$clip|12|--bitrate 300
abr80-qpstep1|$clip|10|--bitrate 80 --qpstep 1
abr600-no-aq-odd|$tmp/162x122.y4m|9|--bitrate 600 --aq-mode 0
vbv-cbr150|$clip|12|--bitrate 150 --vbv-maxrate 150 --vbv-bufsize 40
vbv-crf18-capped|$clip|10|--crf 18 --vbv-maxrate 200 --vbv-bufsize 30 --vbv-init 0.5
vbv-odd-size|$tmp/162x122.y4m|9|--bitrate 300 --vbv-maxrate 400 --vbv-bufsize 60
vbv-forced-qp|$clip|12|--bitrate 150 --vbv-maxrate 150 --vbv-bufsize 40 --qpfile $tmp/forced.qp|--no-cabac --subme 5 --keyint 12 --bframes 1
qp0-lossless-8x8|$clip|2|--qp 0 --8x8dct
qp10-deblock-kept|$clip|3|--qp 10 --deblock 3:3
qp45-custom-4x4|$clip|3|--qp 45 --cqmfile $data/custom.cqm
qp33-jvt-odd-size|$tmp/162x122.y4m|7|--qp 33 --cqm jvt --8x8dct
qp50-nodeblock-odd|$tmp/162x122.y4m|5|--qp 50 --no-deblock
cabac-qp26|$clip|5|--qp 26|$cabac
cabac-qp0-lossless|$clip|3|--qp 0|$cabac
cabac-qp0-lossless-8x8|$clip|2|--qp 0 --8x8dct|$cabac
cabac-qp1|$clip|2|--qp 1|$cabac
cabac-qp51|$clip|3|--qp 51|$cabac
cabac-qp12-8x8|$clip|3|--qp 12 --8x8dct|$cabac
cabac-qp30-8x8-jvt|$clip|3|--qp 30 --8x8dct --cqm jvt|$cabac
cabac-qp20-custom|$clip|3|--qp 20 --8x8dct --cqmfile $data/custom.cqm|$cabac
cabac-qp40-deblock-offsets|$clip|3|--qp 40 --deblock 6:-6|$cabac
cabac-odd-size|$tmp/162x122.y4m|9|--qp 28 --8x8dct|$cabac
cabac-tiny-size|$tmp/32x18.y4m|3|--qp 22|$cabac
cabac-one-macroblock|$tmp/16x16.y4m|4|--qp 30 --8x8dct|$cabac
cabac-one-row|$tmp/48x16.y4m|3|--qp 18|$cabac
cabac-qp45-nodeblock|$tmp/162x122.y4m|5|--qp 45 --no-deblock|$cabac
rd-subme6|$clip|3|--qp 26 --subme 6 --psy-rd 0
rd-subme7-psy-8x8|$clip|3|--qp 24 --subme 7 --8x8dct
rd-subme8-psy-odd|$tmp/162x122.y4m|5|--qp 30 --subme 8 --8x8dct --psy-rd 1.5
rd-subme9-lossless|$clip|2|--qp 0 --subme 9 --8x8dct
rd-subme8-tiny|$tmp/32x18.y4m|3|--qp 20 --subme 8
rd-cabac-subme6|$clip|3|--qp 26 --subme 6|$cabac
rd-cabac-subme7-trellis1|$clip|3|--qp 28 --subme 7 --trellis 1 --8x8dct|$cabac
rd-cabac-subme8-trellis2-psy|$clip|3|--qp 22 --subme 8 --trellis 2 --psy-rd 1:0.5 --8x8dct|$cabac
rd-cabac-subme5-trellis2-psy|$tmp/162x122.y4m|5|--qp 34 --trellis 2 --psy-rd 0:1 --8x8dct|$cabac
rd-cabac-subme5-trellis1|$tmp/162x122.y4m|5|--qp 18 --trellis 1|$cabac
rd-cabac-trellis2-jvt|$clip|3|--qp 8 --subme 9 --trellis 2 --cqm jvt --8x8dct|$cabac
rd-cabac-trellis2-qp51|$clip|3|--qp 51 --subme 8 --trellis 2|$cabac
rd-cabac-trellis2-custom-odd|$tmp/162x122.y4m|5|--qp 30 --subme 7 --trellis 2 --psy-rd 0.5:0.2 --cqmfile $data/custom.cqm|$cabac
rd-cabac-one-macroblock|$tmp/16x16.y4m|4|--qp 24 --subme 8 --trellis 2 --8x8dct|$cabac
p-dia-subme1|$clip|12|--qp 26 --keyint 10 --me dia --subme 1
p-hex-subme2|$clip|12|--qp 28 --keyint 10 --me hex --subme 2
p-umh-subme3|$clip|12|--qp 24 --keyint 10 --me umh --subme 3
p-esa-subme4|$clip|8|--qp 30 --keyint 10 --me esa --subme 4
p-tesa-subme5|$clip|8|--qp 22 --keyint 10 --me tesa --subme 5
p-subme0|$clip|8|--qp 26 --keyint 10 --subme 0
p-all-partitions|$clip|10|--qp 20 --keyint 10 --partitions all --8x8dct
p-refs-mixed|$clip|12|--qp 27 --keyint 12 --ref 3 --mixed-refs --partitions p8x8,p4x4 --me umh
p-refs-no-fast-pskip|$clip|9|--qp 32 --keyint 20 --ref 2 --no-fast-pskip --no-chroma-me
p-lossless|$clip|4|--qp 0 --keyint 10 --partitions all
p-odd-size|$tmp/162x122.y4m|9|--qp 34 --keyint 4 --me umh --merange 24 --partitions all
p-tiny-size|$tmp/32x18.y4m|3|--qp 18 --keyint 10 --me esa --merange 4
p-one-macroblock|$tmp/16x16.y4m|4|--qp 26 --keyint 10 --ref 2
p-qp51-nodeblock|$clip|6|--qp 51 --keyint 10 --no-deblock --me tesa --ref 2
cabac-p-hex|$clip|12|--qp 26 --keyint 10 --me hex --partitions all --8x8dct|$cabac
cabac-p-umh-refs|$clip|10|--qp 30 --keyint 10 --me umh --ref 3 --mixed-refs --subme 3|$cabac
cabac-p-esa-odd|$tmp/162x122.y4m|7|--qp 22 --keyint 5 --me esa --subme 4|$cabac
cabac-p-lossless|$clip|3|--qp 0 --keyint 10 --subme 2|$cabac
cabac-p-trellis|$clip|8|--qp 28 --keyint 10 --trellis 1 --partitions all|$cabac
b2-keyint12|$clip|25|--qp 26 --keyint 12 --bframes 2 --weightb
b2-pyramid|$clip|25|--qp 24 --keyint 12 --bframes 2 --b-pyramid
b2-direct-temporal|$clip|19|--qp 28 --keyint 12 --bframes 2 --direct temporal --ref 2
b2-direct-spatial-pyramid|$clip|19|--qp 22 --keyint 12 --bframes 2 --b-pyramid --direct spatial --partitions all
b3-direct-auto|$clip|24|--qp 30 --keyint 12 --bframes 3 --direct auto --me umh --8x8dct
b1-weightb|$clip|13|--qp 20 --keyint 12 --bframes 1 --weightb --subme 3
b3-pyramid-refs|$clip|17|--qp 34 --keyint 8 --bframes 3 --b-pyramid --ref 3 --mixed-refs
b2-lossless|$clip|7|--qp 0 --keyint 12 --bframes 2
b1-lossless-auto|$clip|12|--qp 0 --keyint 12 --bframes 1 --direct auto
b16-lossless-auto-pyramid|$tmp/112x80.y4m|20|--qp 0 --keyint 24 --bframes 16 --b-pyramid --direct auto --subme 4
b2-odd-size|$tmp/162x122.y4m|9|--qp 30 --keyint 12 --bframes 2 --direct temporal
b2-one-macroblock|$tmp/16x16.y4m|4|--qp 26 --keyint 12 --bframes 2 --b-pyramid
b2-qp51|$clip|8|--qp 51 --keyint 12 --bframes 2 --no-deblock
b16-subme1|$clip|20|--qp 27 --keyint 24 --bframes 16 --subme 1 --me dia
b1-esa|$clip|9|--qp 26 --keyint 12 --bframes 1 --me esa --subme 5
b2-tesa-pyramid-refs|$clip|13|--qp 24 --keyint 12 --bframes 2 --b-pyramid --me tesa --ref 2 --partitions all
cabac-b2-keyint12|$clip|25|--qp 26 --keyint 12 --bframes 2 --weightb --8x8dct|$cabac
cabac-b1-lossless-auto|$clip|12|--qp 0 --keyint 12 --bframes 1 --direct auto|$cabac
cabac-b16-lossless-auto-pyramid|$tmp/112x80.y4m|20|--qp 0 --keyint 24 --bframes 16 --b-pyramid --direct auto --subme 4|$cabac
cabac-b3-pyramid-temporal|$clip|19|--qp 30 --keyint 12 --bframes 3 --b-pyramid --direct temporal --ref 2 --partitions all|$cabac
cabac-b2-auto-odd|$tmp/162x122.y4m|9|--qp 22 --keyint 12 --bframes 2 --direct auto --me umh|$cabac
cabac-b2-lossless|$clip|5|--qp 0 --keyint 12 --bframes 2|$cabac
cabac-b3-esa-odd|$tmp/162x122.y4m|9|--qp 28 --keyint 12 --bframes 3 --me esa --subme 4 --direct temporal|$cabac
rdp-subme6-cavlc|$clip|10|--qp 26 --keyint 10 --subme 6 --psy-rd 0
rdp-subme7-cavlc-psy|$clip|10|--qp 30 --keyint 10 --subme 7 --8x8dct --partitions all
rdp-subme8-cavlc-trellis1|$clip|10|--qp 24 --keyint 10 --subme 8 --trellis 1 --ref 3 --mixed-refs
rdp-subme9-cavlc-all|$tmp/162x122.y4m|9|--qp 32 --keyint 9 --subme 9 --partitions all --8x8dct --psy-rd 0
rdp-cabac-subme6-psy|$clip|10|--qp 28 --keyint 10 --subme 6 --8x8dct|$cabac
rdp-cabac-subme7-trellis2|$clip|10|--qp 22 --keyint 10 --subme 7 --trellis 2 --partitions all --8x8dct|$cabac
rdp-cabac-subme8-refs|$clip|12|--qp 26 --keyint 12 --subme 8 --ref 4 --mixed-refs --me umh --psy-rd 0|$cabac
rdp-cabac-subme9-trellis2-psy|$clip|10|--qp 30 --keyint 10 --subme 9 --trellis 2 --psy-rd 1:0.3 --partitions all --8x8dct|$cabac
rdp-cabac-subme9-odd|$tmp/162x122.y4m|9|--qp 36 --keyint 9 --subme 9 --trellis 1 --me esa --merange 8|$cabac
rdp-lossless-subme8|$clip|4|--qp 0 --keyint 10 --subme 8 --partitions all
rdp-cabac-lossless-subme9|$clip|4|--qp 0 --keyint 10 --subme 9 --trellis 2|$cabac
rdp-cabac-tiny-subme9|$tmp/32x18.y4m|3|--qp 20 --keyint 10 --subme 9 --partitions all|$cabac
rdb-subme7-cavlc|$clip|19|--qp 26 --keyint 12 --bframes 2 --subme 7 --psy-rd 0
rdb-subme8-cavlc-weightb|$clip|19|--qp 28 --keyint 12 --bframes 2 --subme 8 --weightb --trellis 1 --partitions all
rdb-subme9-cavlc-pyramid|$clip|25|--qp 24 --keyint 12 --bframes 3 --b-pyramid --subme 9 --ref 3 --mixed-refs --8x8dct
rdb-cabac-subme6-temporal|$clip|19|--qp 30 --keyint 12 --bframes 2 --subme 6 --direct temporal --ref 2|$cabac
rdb-cabac-subme8-psy-spatial|$clip|19|--qp 22 --keyint 12 --bframes 2 --subme 8 --direct spatial --partitions all --8x8dct|$cabac
rdb-cabac-subme9-trellis2|$clip|25|--qp 26 --keyint 12 --bframes 3 --b-pyramid --subme 9 --trellis 2 --weightb --partitions all --8x8dct|$cabac
rdb-cabac-subme9-auto|$clip|24|--qp 28 --keyint 12 --bframes 3 --direct auto --subme 9 --trellis 1 --psy-rd 0 --me umh|$cabac
rdb-cabac-subme9-refs-odd|$tmp/162x122.y4m|9|--qp 32 --keyint 12 --bframes 2 --subme 9 --ref 5 --mixed-refs --psy-rd 0.7:0.2|$cabac
rdb-lossless-subme9|$clip|7|--qp 0 --keyint 12 --bframes 2 --subme 9
rdb-cabac-lossless-subme8|$clip|7|--qp 0 --keyint 12 --bframes 2 --subme 8 --partitions all|$cabac
rd-mbaff-subme7|$clip|10|--qp 26 --keyint 10 --bframes 2 --interlaced --subme 7 --8x8dct
rd-cabac-mbaff-subme9|$clip|10|--qp 28 --keyint 10 --bframes 2 --interlaced --subme 9 --trellis 2 --ref 2 --partitions all|$cabac
rd-cabac-defaults-crf23|$clip|19|--crf 23|--keyint 250
rd-defaults-crf23-odd|$tmp/162x122.y4m|9|--crf 23 --no-cabac|--keyint 250
rd-zone-raises-subme|$clip|12|--qp 26 --keyint 12 --subme 5 --zones 5,10,subme=7
zone-lowers-subme|$clip|20|--qp 26 --keyint 20 --subme 5 --zones 5,10,subme=2/14,16,subme=1,me=dia
zone-subme0-threads-b|$clip|12|--crf 25 --bframes 2 --zones 1,3,subme=0|--keyint 250|4
zone-subme0-threads-p|$clip|24|--crf 25 --zones 3,5,subme=0|--keyint 250|4
zone-esa-to-hex-threads|$tmp/112x80.y4m|20|--crf 25 --bframes 2 --me esa --ref 3 --zones 1,3,me=hex|--keyint 250|4
ROWS
)
# Generated rows (pairwise.py writes pairwise.txt): every pair of values of the
# main options meets in one of them. Each runs at its own thread count.
while IFS='|' read -r name frames threads opts; do
  [[ -z $name || $name == \#* ]] && continue
  rows+=$'\n'"$name|$tmp/112x80.y4m|$frames|$opts|--keyint 250|$threads"
done <"$here/pairwise.txt"

# The second decoder (OpenH264, through openh264_decode, built beside the
# native program) takes the rows within its reach: 8-bit 4:2:0 progressive
# streams of I and P slices, lossy. It says which streams are not.
second=$(dirname "$ovik")/openh264_decode
second_rows="" left_out=""

[ -x "$second" ] || echo "FAIL the second decoder is not built (libopenh264-dev and pkg-config missing?)"
# Same stream but for the version SEI.
same_stream() { python3 "$here/strip_sei.py" "$1" "$1.nosei" && python3 "$here/strip_sei.py" "$2" "$2.nosei" &&
  cmp -s "$1.nosei" "$2.nosei"; }

# One row, run in the background: its findings go to $out.res, one per line
# ("ok", "FAIL ...", "second", "left out ..."), read back in row order.
check_row() { # name input frames opts base threads
  local name=$1 input=$2 frames=$3 opts=$4 base=${5:-$default_base} threads=$6
  local out=$tmp/$name
  local res=$out.res
  : >"$res"
  bad() { echo "FAIL $*" >>"$res"; }
  # shellcheck disable=SC2086
  if ! "$ovik" $base $opts --frames "$frames" --threads "${threads:-1}" --dump-yuv "$out.rec.yuv" -o "$out.264" "$input" 2>"$out.log"; then
    bad "$name: encode failed: $(tail -n 3 "$out.log")"; return
  fi
  if ! node "$here/decode.js" "$out.264" "$out.dec.yuv" >/dev/null 2>"$out.dlog"; then
    bad "$name: decoder: $(head -n 5 "$out.dlog")"; return
  fi
  if ! cmp -s "$out.dec.yuv" "$out.rec.yuv"; then
    bad "$name: decoded frames differ from the reconstruction ($(cmp "$out.dec.yuv" "$out.rec.yuv" 2>&1 | head -n 1))"; return
  fi
  if [[ " $opts " == *" --qp 0 "* ]]; then
    python3 "$here/y4m_frames.py" "$input" "$out.src.yuv" "$frames"
    cmp -s "$out.dec.yuv" "$out.src.yuv" || { bad "$name: lossless decode differs from the source"; return; }
  fi
  if [ -x "$second" ]; then
    "$second" "$out.264" "$out.dec2.yuv" >"$out.d2out" 2>"$out.d2log"
    case $? in
      0) cmp -s "$out.dec2.yuv" "$out.rec.yuv" ||
           { bad "$name: OpenH264's frames differ from the reconstruction"; return; }
         echo second >>"$res" ;;
      3) sed -n 's/^out of reach: /left out /p' "$out.d2out" >>"$res" ;;
      *) bad "$name: OpenH264: $(head -n 5 "$out.d2log")"; return ;;
    esac
  fi
  local same=1 ref=$out.264 ppc_threads=2 t run cpu
  if [ -n "$threads" ]; then
    # A row of its own thread count is compared at that count.
    ppc_threads=$threads
  elif [[ " $opts " == *" --bitrate "* || " $opts " == *" --vbv-bufsize "* || " $opts " == *" --direct auto "* ]]; then
    # The bitrate model counts the bits of finished frames, the buffer counts
    # the frames in flight at their planned sizes, and automatic direct
    # prediction follows the scores of finished B frames; frame threads hold
    # some frames back, so each thread count has its own stream, the same on
    # every run and every machine.
    for run in a b; do
      # shellcheck disable=SC2086
      "$ovik" $base $opts --frames "$frames" --threads 2 -o "$out.t2$run.264" "$input" 2>/dev/null
    done
    same_stream "$out.t2a.264" "$out.t2b.264" || { bad "$name: --threads 2 gives other bytes each run"; same=0; }
    ref=$out.t2a.264
  else
    for t in 2 5 8; do
      # shellcheck disable=SC2086
      "$ovik" $base $opts --frames "$frames" --threads $t -o "$out.t$t.264" "$input" 2>/dev/null
      same_stream "$out.264" "$out.t$t.264" || { bad "$name: --threads $t gives other bytes"; same=0; }
    done
  fi
  if [ -n "$ppc" ]; then
    for cpu in 7400 750; do
      # shellcheck disable=SC2086
      QEMU_CPU=$cpu qemu-ppc -L /usr/powerpc-linux-gnu "$ppc" $base $opts --frames "$frames" --threads $ppc_threads \
        -o "$out.$cpu.264" "$input" 2>/dev/null
      same_stream "$ref" "$out.$cpu.264" || { bad "$name: PowerPC $cpu gives other bytes"; same=0; }
    done
  fi
  [ $same = 1 ] && echo ok >>"$res"
}

# Rows side by side, as many as the machine has processors (OVIK_JOBS
# limits them on a shared machine); each row's programs run one at a time.
jobs=${OVIK_JOBS:-$(nproc)}
names=()
while IFS='|' read -r name input frames opts base threads; do
  [ -n "$name" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  check_row "$name" "$input" "$frames" "$opts" "$base" "$threads" &
  names+=("$name")
done <<<"$rows"
wait

passed=0 failed=0 second_rows="" left_out=""
[ -x "$second" ] || failed=1
for name in "${names[@]}"; do
  res=$tmp/$name.res
  [ -s "$res" ] || { echo "FAIL $name: the row ended without a result"; failed=$((failed + 1)); continue; }
  grep '^FAIL ' "$res"
  failed=$((failed + $(grep -c '^FAIL ' "$res")))
  grep -qx ok "$res" && passed=$((passed + 1))
  grep -qx second "$res" && second_rows+=" $name"
  left_out+="$(sed -n 's/^left out //p' "$res")"$'\n'
done

if [ -x "$second" ]; then
  echo "second decoder (OpenH264) equal to the reconstruction in $(wc -w <<<"$second_rows") rows:$second_rows"
  echo "left out by it: $(grep -c . <<<"$left_out") rows ($(grep . <<<"$left_out" | sort | uniq -c |
    awk '{n = $1; $1 = ""; printf "%s%s%s", sep, n, $0; sep = ", "}'))"
fi
echo "conformance matrix: $passed passed, $failed failed"
[ "$failed" = 0 ]
