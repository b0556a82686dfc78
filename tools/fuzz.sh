#!/usr/bin/env bash
# Builds the fuzz drivers with clang in build-fuzz/, writes their seed
# corpora and runs each driver for SECONDS (default 20) on its corpus,
# which grows in build-fuzz/fuzz-corpus/<driver> from run to run.
#   tools/fuzz.sh [SECONDS [DRIVER...]]     e.g. tools/fuzz.sh 600 grammar
# A crash stops the script with the reproducing input's path; run the
# driver on that file alone to see it again.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
drivers=("$@")
if [ ${#drivers[@]} -eq 0 ]; then
  drivers=(gguf model-load tokenizer json grammar session graph-import lora legacy-llama host-load host-request rwkv)
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHOSTLM_FUZZ=ON -DHOSTLM_TESTS=OFF > /dev/null
cmake --build build-fuzz -j "${HOSTLM_JOBS:-4}" --target hostlm-fuzz

seeds=build-fuzz/fuzz-seeds
rm -rf "$seeds"
build-fuzz/tests/fuzz/fuzz-seeds "$seeds"
mkdir -p build-fuzz/fuzz-artifacts

for d in "${drivers[@]}"; do
  corpus=build-fuzz/fuzz-corpus/$d
  mkdir -p "$corpus"
  log=build-fuzz/fuzz-artifacts/$d.log
  # the load driver keeps the format codes detection gave
  formats=build-fuzz/fuzz-artifacts/$d.formats
  rm -f "$formats"
  if ! HOSTLM_FUZZ_FORMATS="$formats" build-fuzz/tests/fuzz/fuzz-"$d" "$corpus" "$seeds/$d" \
      -max_total_time="$seconds" -timeout=30 -close_fd_mask=3 -print_final_stats=1 \
      -dict=tests/fuzz/"$d".dict -artifact_prefix=build-fuzz/fuzz-artifacts/"$d"- > "$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz-$d failed; its log: $log" >&2
    exit 1
  fi
  # every format the seeds were written for reached its loader
  if [ -f "$seeds/$d.formats" ]; then
    missing=$(grep -vxFf "$formats" "$seeds/$d.formats" 2>/dev/null || true)
    [ -f "$formats" ] || missing=$(cat "$seeds/$d.formats")
    if [ -n "$missing" ]; then
      echo "fuzz-$d never detected the seeds' formats: $(echo $missing)" >&2
      exit 1
    fi
  fi
  echo "fuzz-$d, ${seconds} s: $(grep -E '[[:space:]]DONE[[:space:]]' "$log" | tail -n 1)"
done
