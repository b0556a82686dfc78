#!/usr/bin/env bash
# Builds and runs every test: the Release build, then a sanitizer build that
# runs the tests labelled "sanitize" (readers, parsers, malformed input), then
# a ThreadSanitizer build of the tests labelled "tsan" (the executors).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOSTLM_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L sanitize

# Death tests re-execute themselves rather than fork a threaded process.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOSTLM_TSAN=ON
cmake --build build-tsan -j "$jobs" --target tsan-tests
GTEST_DEATH_TEST_STYLE=threadsafe ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan

# The CUDA configuration, where the toolkit is installed: the backend builds
# for sm_75 and the whole suite passes on this machine, GPU or not (fake
# devices and the host walker stand in; the gpu suite skips without one).
if command -v nvcc >/dev/null 2>&1; then
  cmake -S . -B build-cuda -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTLM_CUDA=ON
  cmake --build build-cuda -j "$jobs"
  ctest --test-dir build-cuda --output-on-failure -j "$jobs"
fi

# Fuzz smoke: each libFuzzer driver for about 20 s on its seeds, when clang
# is there to build them.
if command -v clang++ > /dev/null 2>&1; then
  HOSTLM_JOBS="$jobs" tools/fuzz.sh 20
fi
