#!/usr/bin/env bash
# Encoding speed, size and quality: encodes clips at the default analysis, a
# fast and a slow setting, each at a few QPs, and prints frames per second,
# kbit/s and the global PSNR of each; then frames per second at 1, 2, 4 and 8
# frame threads for the fast setting and the default analysis on a 720p clip.
# A tool to compare builds or settings within one run, not a test.
#   bench/encode.sh [-p PROGRAM] [-t THREADS] [-n FRAMES] [-w CLIP720.y4m] [CLIP.y4m ...]
# -t: threads of the first table (default 1); -n: encode at most FRAMES frames
# of each clip. Without clips it takes the clips of ../shared/media (beside
# the checkout) or, failing that, the sample clip of the tests. Without -w
# the 720p clip is made from the 640x360 clip of the media folder, each
# sample doubled in both directions.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
ovik=$top/build/native/ovik
threads=1
frames=0
wide=
while getopts "p:t:n:w:" opt; do
  case $opt in
    p) ovik=$OPTARG ;;
    t) threads=$OPTARG ;;
    n) frames=$OPTARG ;;
    w) wide=$OPTARG ;;
    *) echo "usage: $0 [-p PROGRAM] [-t THREADS] [-n FRAMES] [-w CLIP720.y4m] [CLIP.y4m ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ -x "$ovik" ] || { echo "no program at $ovik (build it first, or give -p)" >&2; exit 1; }

media=
for d in "$top/../shared/media" "$top/../../shared/media" /work/shared/media; do
  [ -d "$d" ] && { media=$d; break; }
done
clips=("$@")
if [ ${#clips[@]} = 0 ]; then
  [ -n "$media" ] && clips=("$media"/*.y4m)
  [ ${#clips[@]} = 0 ] && clips=("$top/tests/data/launch_qcif_cut_48f.y4m")
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ -z "$wide" ] && [ -n "$media" ] && [ -r "$media/launch_640x360_120f.y4m" ]; then
  wide=$tmp/launch_1280x720.y4m
  python3 "$here/double_y4m.py" "$media/launch_640x360_120f.y4m" "$wide" || wide=
fi

# name | options
settings=$(cat <<ROWS
default|
fast|--subme 2 --me dia --ref 1
slow|--me umh --subme 9 --trellis 2 --ref 5 --bframes 3
ROWS
)
qps="22 28 34"

# Encodes clip $1 with options $2 at $3 threads and prints "fps kbit/s PSNR"
# from the encoder's summary, or "failed: REASON".
encode() {
  local limit=()
  [ "$frames" -gt 0 ] && limit=(--frames "$frames")
  # shellcheck disable=SC2086
  if ! "$ovik" $2 "${limit[@]}" --threads "$3" -o "$tmp/out.264" "$1" >/dev/null 2>"$tmp/log"; then
    echo "failed: $(tail -n 1 "$tmp/log")"
    return 1
  fi
  local fps kbps psnr
  fps=$(sed -n 's/^encoded [0-9]* frames, \([0-9.]*\) fps, \([0-9.]*\) kb\/s.*/\1/p' "$tmp/log" | tail -n 1)
  kbps=$(sed -n 's/^encoded [0-9]* frames, \([0-9.]*\) fps, \([0-9.]*\) kb\/s.*/\2/p' "$tmp/log" | tail -n 1)
  psnr=$(sed -n 's/.*PSNR Mean .*Global:\([0-9.inf]*\) kb\/s.*/\1/p' "$tmp/log" | tail -n 1)
  echo "${fps:-?} ${kbps:-?} ${psnr:-?}"
}

# The 720p clip joins the first table unless it is one of the clips already.
table=("${clips[@]}")
if [ -n "$wide" ] && ! printf '%s\n' "${clips[@]}" | grep -qxF "$wide"; then
  table+=("$wide")
fi
printf '%-28s %-8s %4s %10s %10s %8s\n' clip setting qp fps kbit/s PSNR
for clip in "${table[@]}"; do
  [ -r "$clip" ] || { echo "cannot read $clip" >&2; continue; }
  while IFS='|' read -r name opts; do
    [ -n "$name" ] || continue
    for qp in $qps; do
      if ! r=$(encode "$clip" "--qp $qp $opts" "$threads"); then
        printf '%-28s %-8s %4s %s\n' "$(basename "$clip")" "$name" "$qp" "$r"
        continue 3 # the clip itself is refused, most likely: on to the next
      fi
      read -r fps kbps psnr <<<"$r"
      printf '%-28s %-8s %4s %10s %10s %8s\n' "$(basename "$clip")" "$name" "$qp" "$fps" "$kbps" "$psnr"
    done
  done <<<"$settings"
done

[ -n "$wide" ] || { echo "no 720p clip (give -w)" >&2; exit 0; }
echo
printf '%-28s %-8s %4s %8s %10s\n' clip setting qp threads fps
while IFS='|' read -r name opts; do
  [ "$name" = default ] || [ "$name" = fast ] || continue
  for t in 1 2 4 8; do
    r=$(encode "$wide" "--qp 28 $opts" "$t") || { echo "$r"; continue; }
    read -r fps _ <<<"$r"
    printf '%-28s %-8s %4s %8s %10s\n' "$(basename "$wide")" "$name" 28 "$t" "$fps"
  done
done <<<"$settings"
