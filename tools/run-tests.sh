#!/usr/bin/env bash
# Builds and runs every test: the Release build, then a sanitizer build that
# runs the tests labelled "sanitize" (readers, parsers, malformed input), then
# a ThreadSanitizer build of the tests labelled "tsan" (the executors), the
# CUDA configuration where nvcc is installed, a fuzz smoke where clang is, and
# the README's other commands in order on a fresh clone of HEAD where git is.
# Every phase runs whatever an earlier one gave; the summary at the end lists
# each phase's result, and the script fails when any phase failed.
#   HOSTLM_JOBS=N tools/run-tests.sh    (default: every core)
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${HOSTLM_JOBS:-$(nproc)}

# A folder configured before (by the README's first command, say) keeps its
# cached options: the tests are asked for by name. A ctest that finds no test
# fails rather than passing on nothing.
release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTLM_TESTS=ON
  cmake --build build -j "$jobs"
  ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
}

sanitize() {
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOSTLM_SANITIZE=ON \
    -DHOSTLM_TESTS=ON
  cmake --build build-sanitize -j "$jobs"
  ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs" -L sanitize
}

# Death tests re-execute themselves rather than fork a threaded process.
tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOSTLM_TSAN=ON -DHOSTLM_TESTS=ON
  cmake --build build-tsan -j "$jobs" --target tsan-tests
  GTEST_DEATH_TEST_STYLE=threadsafe ctest --test-dir build-tsan --output-on-failure --no-tests=error \
    -j "$jobs" -L tsan
}

# The CUDA configuration: the backend builds for sm_75 and the whole suite
# passes on this machine, GPU or not (fake devices and the host walker stand
# in; the gpu suite skips without one).
cuda() {
  cmake -S . -B build-cuda -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTLM_CUDA=ON -DHOSTLM_TESTS=ON
  cmake --build build-cuda -j "$jobs"
  ctest --test-dir build-cuda --output-on-failure --no-tests=error -j "$jobs"
}

# Each libFuzzer driver for about 20 s on its seeds.
fuzz() {
  HOSTLM_JOBS="$jobs" tools/fuzz.sh 20
}

# The README's commands as a new user meets them: "Run it", the examples, the
# install and the benchmarks, on a clone of the committed tree.
readme() {
  tools/run-readme.sh
}

results=()
failed=0

# Runs phase $1 in a subshell that stops at its first failing command.
run_phase() {
  echo "=== run-tests: $1"
  (
    set -e
    "$1"
  )
  local rc=$?
  if [ "$rc" -eq 0 ]; then
    results+=("$1: passed")
  else
    results+=("$1: FAILED (exit status $rc)")
    failed=1
  fi
}

skip_phase() { results+=("$1: skipped ($2)"); }

run_phase release
run_phase sanitize
run_phase tsan
if command -v nvcc > /dev/null 2>&1; then run_phase cuda; else skip_phase cuda "no nvcc"; fi
if command -v clang++ > /dev/null 2>&1; then run_phase fuzz; else skip_phase fuzz "no clang++"; fi
if command -v git > /dev/null 2>&1; then run_phase readme; else skip_phase readme "no git"; fi

echo "=== run-tests: summary"
printf '%s\n' "${results[@]}"
exit "$failed"
