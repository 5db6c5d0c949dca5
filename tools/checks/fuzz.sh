#!/usr/bin/env bash
# The libFuzzer targets of tests/fuzz/, built with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer in build/fuzz: each first runs the inputs that
# showed faults before (regressions/<name>/) and its seeds, twice, then fuzzes
# for a bounded time (OVIK_FUZZ_SECONDS, 30 by default) from its seeds and what
# earlier runs found (build/fuzz/corpus/<name>/). Any finding fails the target;
# new crashers are kept in build/fuzz/artifacts/. AddressSanitizer fills fresh
# allocations with a byte that reads as a negative number, which code that
# skips negative indices takes for "none": the second run fills them with 127,
# so that an index read from memory nobody wrote goes out of its table.
set -uo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
jobs=${OVIK_JOBS:-$(nproc)}
seconds=${OVIK_FUZZ_SECONDS:-30}
dir=build/fuzz

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (tools/install-deps.sh test installs it)"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi
mkdir -p "$dir"
if ! cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DOVIK_FUZZ=ON -DOVIK_TESTS=OFF -DOVIK_BENCH=OFF >"$dir.configure.log" 2>&1 ||
   ! cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1; then
  tail -n 40 "$dir.configure.log" "$dir.build.log"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi

# The call sequences decode the streams outside OpenH264's reach (B-frames,
# lossless, interlaced) of their regressions and seeds with the strict
# decoder, too slow for the timed run.
decoder=()
if command -v node >/dev/null && [ -d node_modules/libav.js ]; then
  decoder=(OVIK_FUZZ_DECODER="node $top/tests/conformance/decode.js")
fi

# One target: regressions and seeds, then the timed run. Status 0 when clean.
run_target() { # name
  local name=$1 bin=$dir/tests/fuzz/fuzz_$1 log=$dir/logs/$1.log
  local inputs=(tests/fuzz/regressions/"$name"/* tests/fuzz/corpus/"$name"/*)
  mkdir -p "$dir/corpus/$name" "$dir/artifacts"
  {
    local files=()
    for f in "${inputs[@]}"; do [ -f "$f" ] && files+=("$f"); done
    if [ "${#files[@]}" -gt 0 ]; then
      env "${decoder[@]}" "$bin" -timeout=25 -artifact_prefix="$dir/artifacts/$name-" "${files[@]}" || return 1
      env "${decoder[@]}" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}malloc_fill_byte=127" "$bin" -timeout=25 \
        -artifact_prefix="$dir/artifacts/$name-filled-" "${files[@]}" || return 1
    fi
    "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "tests/fuzz/corpus/$name"
  } >"$log" 2>&1
}

mkdir -p "$dir/logs"
names=()
for src in tests/fuzz/*_fuzz.cpp; do
  n=$(basename "$src" _fuzz.cpp)
  names+=("$n")
done
declare -A pid_of
running=0
for n in "${names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$n" &
  pid_of[$n]=$!
  running=$((running + 1))
done

passed=0 failed=0
for n in "${names[@]}"; do
  if wait "${pid_of[$n]}"; then
    passed=$((passed + 1))
    echo "fuzz_$n: clean ($(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$dir/logs/$n.log" | tail -n 1 | grep -Eo '[0-9]+$' || echo '?') runs)"
  else
    failed=$((failed + 1))
    echo "fuzz_$n: FAILED ($dir/logs/$n.log)"
    grep -E 'ERROR|runtime error|SUMMARY|Running:|Test unit written' "$dir/logs/$n.log" | tail -n 12
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
