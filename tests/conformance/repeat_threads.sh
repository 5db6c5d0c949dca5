#!/usr/bin/env bash
# Repeatable streams with frame threads: every row is encoded twice at 8
# threads, and the two runs must give the same bytes (statistics file
# included for a first pass); the first run must decode, in the independent
# decoder, to the encoder's reconstruction (--dump-yuv) byte for byte. The
# rows are the rate-control settings whose decisions follow frames that other
# threads are still coding: VBV, average bitrate, both passes of a two-pass
# encode with and without VBV, and B-frames under a rate factor; and noise
# reduction, whose statistics come from the frames coded before.
#   repeat_threads.sh OVIK
set -u
here=$(cd "$(dirname "$0")" && pwd)
ovik=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
clip=$here/../data/launch_qcif_cut_48f.y4m
base="--subme 5 --threads 8"
stats=$tmp/first.stats

# name | options (STATS is the first pass's statistics file)
rows=$(cat <<'ROWS'
vbv-crf|--crf 23 --vbv-maxrate 300 --vbv-bufsize 300
vbv-cbr|--bitrate 200 --vbv-maxrate 200 --vbv-bufsize 100
vbv-crf-bpyramid|--crf 20 --bframes 3 --b-pyramid --vbv-maxrate 400 --vbv-bufsize 200 --vbv-init 0.5
abr|--bitrate 200
abr-b|--bitrate 150 --bframes 2 --keyint 20
crf-b|--crf 23 --bframes 3 --keyint 24
nr|--crf 23 --bframes 3 --nr 200
first-pass|--bitrate 150 --bframes 2 --pass 1 --stats STATS
second-pass|--bitrate 150 --bframes 2 --pass 2 --stats STATS
second-pass-vbv|--bitrate 150 --bframes 2 --pass 2 --stats STATS --vbv-maxrate 200 --vbv-bufsize 100
ROWS
)

passed=0 failed=0
bad() { echo "FAIL $*"; failed=$((failed + 1)); }

while IFS='|' read -r name opts; do
  [ -n "$name" ] || continue
  out=$tmp/$name
  opts=${opts//STATS/$stats}
  ok=1
  for run in a b; do
    dump=""
    [ $run = a ] && dump="--dump-yuv $out.rec.yuv"
    # A first pass writes the file the second passes read: each run writes
    # its own copy, and the first run's stays for them.
    run_opts=$opts
    [[ " $opts " == *" --pass 1 "* ]] && run_opts=${opts//$stats/$out.$run.stats}
    # shellcheck disable=SC2086
    if ! "$ovik" $base $run_opts $dump -o "$out.$run.264" "$clip" 2>"$out.$run.log"; then
      bad "$name: encode failed: $(tail -n 3 "$out.$run.log")"; ok=0; break
    fi
  done
  [ $ok = 1 ] || continue
  if ! cmp -s "$out.a.264" "$out.b.264"; then
    bad "$name: two runs at 8 threads give other bytes ($(cmp "$out.a.264" "$out.b.264" 2>&1 | head -n 1))"; continue
  fi
  if [[ " $opts " == *" --pass 1 "* ]]; then
    if ! cmp -s "$out.a.stats" "$out.b.stats"; then
      bad "$name: two runs at 8 threads write other statistics"; continue
    fi
    cp "$out.a.stats" "$stats"
  fi
  if ! node "$here/decode.js" "$out.a.264" "$out.dec.yuv" >/dev/null 2>"$out.dlog"; then
    bad "$name: decoder: $(head -n 5 "$out.dlog")"; continue
  fi
  if ! cmp -s "$out.dec.yuv" "$out.rec.yuv"; then
    bad "$name: decoded frames differ from the reconstruction"; continue
  fi
  passed=$((passed + 1))
done <<<"$rows"

echo "repeatable streams: $passed passed, $failed failed"
[ "$failed" = 0 ]
