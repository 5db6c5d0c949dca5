#!/usr/bin/env bash
# Encoding speed and size: encodes clips at a few settings and prints frames
# per second and kbit/s for each. A tool to compare builds, not a test.
#   bench/encode.sh [-p PROGRAM] [-t THREADS] [CLIP.y4m ...]
# Without clips it takes the clips of ../shared/media (beside the checkout)
# or, failing that, the sample clip of the tests.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
ovik=$top/build/native/ovik
threads=1
while getopts "p:t:" opt; do
  case $opt in
    p) ovik=$OPTARG ;;
    t) threads=$OPTARG ;;
    *) echo "usage: $0 [-p PROGRAM] [-t THREADS] [CLIP.y4m ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ -x "$ovik" ] || { echo "no program at $ovik (build it first, or give -p)" >&2; exit 1; }

clips=("$@")
if [ ${#clips[@]} = 0 ]; then
  for d in "$top/../shared/media" "$top/../../shared/media" /work/shared/media; do
    [ -d "$d" ] && { clips=("$d"/*.y4m); break; }
  done
  [ ${#clips[@]} = 0 ] && clips=("$top/tests/data/launch_qcif_cut_48f.y4m")
fi

# name | options (the intra CAVLC settings the encoder supports so far)
settings=$(cat <<ROWS
qp22|--qp 22
qp28|--qp 28
qp28-8x8|--qp 28 --8x8dct
qp34-subme2|--qp 34 --subme 2
ROWS
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '%-32s %-12s %8s %10s %10s\n' clip setting frames fps kbit/s
for clip in "${clips[@]}"; do
  [ -r "$clip" ] || { echo "cannot read $clip" >&2; continue; }
  # Frame rate from the YUV4MPEG2 header (F<num>:<den>), 25 when absent.
  fps=$(head -c 200 "$clip" | head -n 1 | tr ' ' '\n' | sed -n 's/^F\([0-9]*\):\([0-9]*\)$/\1 \2/p')
  read -r fnum fden <<<"${fps:-25 1}"
  while IFS='|' read -r name opts; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086
    start=$(date +%s.%N)
    if ! "$ovik" --no-cabac --subme 5 --keyint 1 $opts --threads "$threads" --quiet -o "$tmp/out.264" "$clip" \
         2>"$tmp/log"; then
      printf '%-32s %-12s failed: %s\n' "$(basename "$clip")" "$name" "$(tail -n 1 "$tmp/log")"
      break # the clip itself is refused, most likely: on to the next
    fi
    end=$(date +%s.%N)
    frames=$(python3 -c "
import sys
d=open(sys.argv[1],'rb').read()
print(d.count(b'FRAME'))" "$clip")
    bytes=$(stat -c %s "$tmp/out.264")
    awk -v c="$(basename "$clip")" -v n="$name" -v f="$frames" -v s="$start" -v e="$end" -v b="$bytes" \
        -v fn="$fnum" -v fd="$fden" \
        'BEGIN { t = e - s; if (t <= 0) t = 1e-6;
                 printf "%-32s %-12s %8d %10.2f %10.2f\n", c, n, f, f / t, b * 8 / 1000 * fn / fd / f }'
  done <<<"$settings"
done
