#!/usr/bin/env bash
# Compiler launcher of the kernel units: runs nvcc with its resource report
# and kept intermediates, and saves beside the object <object>.resource-usage
# (the ptxas lines) and <object>.ptx (the kernels' PTX with their .param
# lists), which the compile gate (tests/ggml-cuda, label cuda_compile) reads.
set -u
shopt -s nullglob

object=""
previous=""
for arg in "$@"; do
  [ "$previous" = "-o" ] && object="$arg"
  previous="$arg"
done

keep=$(mktemp -d)
trap 'rm -rf "$keep"' EXIT

"$@" --resource-usage --keep --keep-dir "$keep" 2> "$keep/stderr"
status=$?
# everything but the report goes on to the build's output
grep -v -e '^ptxas info' -e ' bytes stack frame, ' "$keep/stderr" >&2
if [ $status -eq 0 ] && [ -n "$object" ]; then
  grep -e '^ptxas info' -e ' bytes stack frame, ' "$keep/stderr" > "$object.resource-usage"
  cat /dev/null "$keep"/*.ptx > "$object.ptx"
fi
exit $status
