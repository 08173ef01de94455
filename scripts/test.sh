#!/usr/bin/env bash
# Sets up, builds and runs every test three times: a normal build (build/), a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/) and a build with
# ThreadSanitizer (build-tsan/); then builds the fuzz targets with clang-14 (build-fuzz/) and
# runs each for a short fixed time. Exits non-zero on any failure. Extra arguments go to ctest
# (for example: -R ChannelTest); with them the fuzzers are skipped.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh || exit 1

# One layout for every C and C++ source: an unformatted file fails the run.
format_status=0
./scripts/check-format.sh || format_status=1

jobs=$(nproc)
status=$format_status
run_build() {
  local dir=$1; shift
  local start=$SECONDS
  echo "=== $dir: configure and build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" 2>&1 | grep -v '^\[' ; [ "${PIPESTATUS[0]}" -eq 0 ] || return 1
  echo "=== $dir: tests (built in $((SECONDS - start)) s)"
  start=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${CTEST_ARGS[@]}"
  local result=$?
  echo "=== $dir: tests ran in $((SECONDS - start)) s"
  return $result
}

CTEST_ARGS=("$@")
mkdir -p build build-asan
run_build build || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build-asan -DQUILLON_SANITIZE=ON || status=1
# Suppressions: third-party internals only, one line each with its reason (scripts/tsan.supp).
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
  run_build build-tsan -DQUILLON_TSAN=ON || status=1

# Only the fuzz targets are built in build-fuzz/: every source they link is instrumented there.
run_fuzz() {
  local dir=build-fuzz
  echo "=== $dir: configure and build the fuzz targets"
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLON_FUZZ=ON >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" --target fuzz_targets 2>&1 | grep -v '^\[' ;
  [ "${PIPESTATUS[0]}" -eq 0 ] || return 1
  echo "=== $dir: fuzzing each parser of outside input"
  ctest --test-dir "$dir" --output-on-failure -L '^fuzz$' -j "$jobs"
}
if [ ${#CTEST_ARGS[@]} -eq 0 ]; then
  mkdir -p build-fuzz
  run_fuzz || status=1
fi

echo "=== total: $SECONDS s"
if [ $status -eq 0 ]; then echo "=== all tests passed in the three builds and the fuzzers"; else echo "=== FAILED"; fi
exit $status
