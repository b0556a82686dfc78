#!/usr/bin/env bash
# Runs the README's commands in the README's order on a fresh clone, as a new
# user would: every indented block that starts with a command (the Python
# example with python3), one after another in one shell in the clone, with
# HOME inside the work folder (the install example writes to ~/.local).
# Stops at the first block that fails and names it. Not run: the test command
# (tools/run-tests.sh runs this script as its last phase), the hour-long fuzz
# run and the regeneration of the Unicode tables (it fetches a package).
#   tools/run-readme.sh [REPOSITORY [DIR]]
# REPOSITORY defaults to this checkout (its committed HEAD); DIR, where the
# clone and HOME go, must not exist (default: a temporary folder, removed
# when every block passed).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
repo=${1:-$here}
if [ $# -ge 2 ]; then
  work=$2
  keep=1
  [ -e "$work" ] && { echo "run-readme: $work exists" >&2; exit 2; }
  mkdir -p "$work"
else
  work=$(mktemp -d)
  keep=0
fi
work="$(cd "$work" && pwd)"
clone=$work/hostlm

git clone --quiet "$repo" "$clone"
mkdir -p "$work/home"

# The README's indented blocks: a block opens after a blank line with a line
# indented four spaces or more and runs while the lines keep that indent
# (which is taken off). Each comes out as "@@ LINE", its lines, then "@@".
blocks() {
  awk '
    function close_block() { if (open) print "@@"; open = 0 }
    {
      if (open && substr($0, 1, indent) == pad && length($0) > indent) { print substr($0, indent + 1); next }
      close_block()
      if (blank && match($0, /^    +[^ ]/)) {
        indent = RLENGTH - 1; pad = substr($0, 1, indent); open = 1
        print "@@ " NR; print substr($0, indent + 1)
      }
      blank = ($0 ~ /^[ \t]*$/)
    }
    END { close_block() }
  ' "$1"
}

# The script of every block, in order, for one shell.
script=$work/readme-commands.sh
{
  echo "set -euo pipefail"
  echo "cd '$clone'"
  n=0
  lines=()
  while IFS= read -r line; do
    if [[ $line == "@@ "* ]]; then
      at=${line#@@ }
      lines=()
      continue
    fi
    if [[ $line != "@@" ]]; then
      lines+=("$line")
      continue
    fi
    first=${lines[0]}
    n=$((n + 1))
    case "$first" in
      "from ctypes import"*)
        echo "echo '=== README line $at: the Python example'"
        echo "if command -v python3 > /dev/null 2>&1; then python3 - <<'README_PYTHON_EOF'"
        printf '%s\n' "${lines[@]}"
        echo "README_PYTHON_EOF"
        echo "else echo 'run-readme: no python3, the Python example is not run'; fi"
        ;;
      "tools/run-tests.sh"*)
        echo "echo '=== README line $at: not run (the test command runs this script): $first'"
        ;;
      "tools/fuzz.sh 3600"*)
        echo "echo '=== README line $at: not run (an hour of fuzzing): $first'"
        ;;
      "(cd /tmp && npm install"*)
        echo "echo '=== README line $at: not run (it fetches a package and rewrites a source file): $first'"
        ;;
      cmake\ * | ./build/* | tools/* | export\ * | printf\ * | cc\ * | LD_LIBRARY_PATH=* | node\ *)
        echo "echo '=== README line $at: ${first//\'/\'\\\'\'}'"
        printf '%s\n' "${lines[@]}"
        ;;
      *) ;; # shown output or text, not a command
    esac
  done < <(blocks "$clone/README.md")
  echo "echo '=== run-readme: every README command ran'"
} > "$script"

# ccache (when a build uses it) keeps its cache where it was.
if [ -z "${CCACHE_DIR:-}" ] && command -v ccache > /dev/null 2>&1; then
  CCACHE_DIR=$(ccache -k cache_dir 2>/dev/null || true)
  [ -n "$CCACHE_DIR" ] && export CCACHE_DIR
fi

if HOME=$work/home bash "$script"; then
  [ "$keep" -eq 1 ] || rm -rf "$work"
else
  rc=$?
  echo "run-readme: the block above failed (status $rc); the clone is in $clone" >&2
  exit "$rc"
fi
