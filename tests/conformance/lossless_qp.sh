#!/usr/bin/env bash
# Lossless encodes asked for a frame QP above 0 (a zone, a qpfile line, a zone
# bitrate factor under rate factor 0) and with every option that could move a
# macroblock QP: the decoder bypasses the transform only at QP 0, so each
# stream must still decode to the reconstruction and to the source, with one
# warning over the encode (none where nothing was replaced), at one thread and
# with frame threads, from both programs.
#   lossless_qp.sh OVIK OVIK_SPE
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
clip=$here/../data/launch_qcif_cut_48f.y4m
frames=6
python3 "$here/y4m_frames.py" "$clip" "$tmp/src.yuv" $frames
printf '0 I 30\n3 P 40\n4 P 51\n' >"$tmp/ip.qp"
printf '0 I 20\n1 b 45\n2 B 35\n3 P 40\n' >"$tmp/b.qp"
warning="lossless coding keeps every frame at QP 0"

# name | options | warnings expected
cases=$(cat <<CASES
zone-q|--qp 0 --zones 2,4,q=30|1
qpfile|--qp 0 --qpfile $tmp/ip.qp|1
crf0-zone-b|--crf 0 --zones 0,4,b=0.5|1
cavlc-zone-qpfile|--qp 0 --no-cabac --zones 2,4,q=30 --qpfile $tmp/ip.qp|1
mbaff-b|--qp 0 --interlaced --bframes 2 --zones 1,5,q=20|1
b-pyramid-qpfile|--qp 0 --bframes 3 --b-pyramid --qpfile $tmp/b.qp|1
crf0-qp-movers|--crf 0 --aq-mode 1 --aq-strength 2 --vbv-maxrate 100 --vbv-bufsize 50 --qpmin 20 --qpstep 10 --psy-rd 1:1 --subme 7 --zones 0,5,b=0.3|1
zone-b-lowers|--qp 0 --zones 0,5,b=2|0
CASES
)

passed=0 failed=0
bad() { echo "FAIL $*"; failed=$((failed + 1)); }
for prog in "$1:1" "$1:3" "$2:2"; do
  ovik=${prog%:*} threads=${prog##*:}
  while IFS='|' read -r name opts want; do
    [ -n "$name" ] || continue
    label="$name ($(basename "$ovik"), $threads threads)"
    out=$tmp/$name
    # shellcheck disable=SC2086
    if ! "$ovik" $opts --keyint 12 --frames $frames --threads "$threads" --dump-yuv "$out.rec.yuv" -o "$out.264" \
         "$clip" 2>"$out.log"; then
      bad "$label: encode failed: $(tail -n 3 "$out.log")"; continue
    fi
    if ! node "$here/decode.js" "$out.264" "$out.dec.yuv" >/dev/null 2>"$out.dlog"; then
      bad "$label: decoder: $(head -n 5 "$out.dlog")"; continue
    fi
    cmp -s "$out.dec.yuv" "$out.rec.yuv" ||
      { bad "$label: decoded frames differ from the reconstruction ($(cmp "$out.dec.yuv" "$out.rec.yuv" 2>&1))"; continue; }
    cmp -s "$out.dec.yuv" "$tmp/src.yuv" || { bad "$label: decoded frames differ from the source"; continue; }
    got=$(grep -c "\[warning\]: $warning" "$out.log")
    [ "$got" = "$want" ] || { bad "$label: $got warnings, $want expected"; continue; }
    passed=$((passed + 1))
  done <<<"$cases"
done
echo "lossless quantiser: $passed passed, $failed failed"
[ "$failed" = 0 ]
