#!/usr/bin/env bash
# The whole suite on a fresh Debian 12 machine: installs what the tests need,
# builds natively, natively with AddressSanitizer and UndefinedBehaviorSanitizer,
# and for 32-bit big-endian PowerPC, then runs every test natively, under the
# sanitizers and under qemu-ppc on a CPU with AltiVec (7400) and one without (750),
# and a few programs and encodes with frame threads under ThreadSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=${OVIK_JOBS:-$(nproc)} # OVIK_JOBS limits the parallelism on a shared machine
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo

bash tools/install-deps.sh test || exit 1

fail=0
step() { echo "== $*"; }

configure_and_build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { tail -n 80 "$dir.build.log"; return 1; }
}

mkdir -p build
rm -f build/ctest-*.log build/check-*.log
step "native build"
configure_and_build build/native || exit 1
step "sanitizer build"
# -O1 with line tables only, as the sanitizers suggest: a third less build
# time than -O2 -g for reports that still name files and lines.
configure_and_build build/sanitize -DOVIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DOVIK_BENCH=OFF || exit 1
step "PowerPC build"
configure_and_build build/ppc -DCMAKE_TOOLCHAIN_FILE="$top/cmake/powerpc-linux-gnu.cmake" -DOVIK_BENCH=OFF || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_ctest() { # label, dir, env...
  local label=$1 dir=$2; shift 2
  step "tests: $label"
  (cd "$dir" && env "$@" ctest -j"$jobs" --output-on-failure) | tee "build/ctest-$label.log" | grep -v '^ *[0-9]*/[0-9]* Test *#[0-9]*: .* Passed'
  [ "${PIPESTATUS[0]}" = 0 ] || fail=1
}

run_ctest native build/native OVIK_NATIVE=1
run_ctest sanitize build/sanitize OVIK_SANITIZED=1
run_ctest ppc-7400 build/ppc QEMU_CPU=7400
run_ctest ppc-750 build/ppc QEMU_CPU=750

# ThreadSanitizer, kept small on purpose: the frame test program (row
# synchronisation between frame threads), the frame-type test program (the
# look-ahead wavefront on helper threads), the program encoding with VBV at
# several thread counts and with direct prediction chosen per frame at eight,
# and a caller of the library reconfiguring between pictures (from the
# encode test program), built alone in their own tree.
step "ThreadSanitizer build (frame, frame-type and encode tests, program)"
if cmake -S "$top" -B build/tsan -G Ninja -DOVIK_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DOVIK_BENCH=OFF >build/tsan.configure.log 2>&1 &&
   cmake --build build/tsan -j"$jobs" --target common_frame_test encoder_slicetype_test encoder_encode_test ovik \
     >build/tsan.build.log 2>&1; then
  step "tests: tsan"
  (cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j"$jobs" \
     -R '^(common_frame_test|encoder_slicetype_test|tsan_vbv_threads_[0-9]+|tsan_direct_auto_threads_8|tsan_encode_reconfigured)$' \
     --output-on-failure) |
    tee build/ctest-tsan.log | grep -v '^ *[0-9]*/[0-9]* Test *#[0-9]*: .* Passed'
  [ "${PIPESTATUS[0]}" = 0 ] || fail=1
else
  tail -n 40 build/tsan.configure.log build/tsan.build.log
  fail=1
fi

# Scripted checks across builds (identical streams on every architecture,
# decoder conformance); each prints its own closing line.
for check in tools/checks/*.sh; do
  [ -e "$check" ] || continue
  step "check: $check"
  bash "$check" 2>&1 | tee "build/check-$(basename "$check" .sh).log"
  [ "${PIPESTATUS[0]}" = 0 ] || fail=1
done

# CTest's summary of every run, then one closing line over all runs.
step "summary"
passed=0 failed=0
for log in build/ctest-*.log; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  echo "$(basename "$log" .log | sed 's/^ctest-//'): ${line:-no CTest summary}"
  t=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  f=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  [ -n "$t" ] || { fail=1; continue; }
  passed=$((passed + t - f)); failed=$((failed + f))
done
for log in build/check-*.log; do
  [ -e "$log" ] || continue
  line=$(grep -E ': [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
  [ -n "$line" ] || continue
  p=$(sed -E 's/.*: ([0-9]+) passed.*/\1/' <<<"$line")
  f=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")
  passed=$((passed + p)); failed=$((failed + f))
done
[ "$failed" = 0 ] || fail=1
echo "total: $passed passed, $failed failed"
exit $fail
