#!/usr/bin/env bash
# Builds korvel and runs the example algorithms through the plugin library,
# exactly as a Flutter app's "pythonCall" would reach them, and says what it
# did: where the plugin and the interpreter come from, each call and its
# reply, and how long the first call (the interpreter's start and the
# script's import) and the later ones took.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run-example: $*"; }

mkdir -p build
build_log=build/run-example-build.log
# What setup installs shows as it goes (standard error); the compiler's
# lines go to the log.
say "building korvel in build/ (scripts/build.sh; the build's output goes to $build_log)"
if ! scripts/build.sh >"$build_log"; then
  tail -n 40 "$build_log" >&2
  say "the build failed; above is the end of $build_log" >&2
  exit 1
fi
python_folder=$(scripts/setup.sh 2>/dev/null | tail -n 1 | sed -n 's/.*-DPython_ROOT_DIR=\([^ ]*\).*/\1/p')
if [ -z "$python_folder" ]; then
  say "scripts/setup.sh named no CPython (-DPython_ROOT_DIR=...) on its last line; run it to see why" >&2
  exit 1
fi
say "the plugin: $PWD/build/libkorvel_plugin.so, loaded by build/korvel_host as an app's runner loads it"
say "the interpreter: CPython 3.13 from $python_folder/lib/libpython3.13.so.1.0 (each call's pythonFolder)"

# Three calls of one algorithm in one process, on one interpreter: the
# replies and each call's time.
calls=3
run() {
  local algorithms=$1 algorithm=$2 input=$3 replies times
  echo
  say "$algorithm ($algorithms/$algorithm/main.py), $calls calls of process(\"$input\"):"
  replies=$(mktemp)
  times=$(mktemp)
  local status=0
  build/korvel_host call --algorithm-folder "$algorithms" --python-folder "$python_folder" \
    --algorithm-name "$algorithm" --script-name main.py --input "$input" --repeat "$calls" \
    >"$replies" 2>"$times" || status=$?
  paste -d '\t' <(sed -n 's/^korvel_host: call \([0-9]*\) of [0-9]*: \(.*\)/  call \1, \2:/p' "$times") \
    "$replies" | sed 's/\t/ /'
  grep -v '^korvel_host: call [0-9]* of ' "$times" >&2 || true
  rm -f "$replies" "$times"
  if [ "$status" -ne 0 ]; then
    say "korvel_host failed with status $status" >&2
    exit "$status"
  fi
}
say "the first call of each starts the interpreter and imports the script; the later ones find both"
run examples/algorithms word_stats "the quick brown fox jumps over the lazy dog; the fox wins"
run examples/algorithms slugger "Grüße aus Köln: Python in Flutter!"

# series_stats needs numpy in its .venv: a copy of the algorithm in the build
# folder gets it from the pinned wheel.
copy=build/example-algorithms/series_stats
mkdir -p "$copy"
cp examples/algorithms/series_stats/main.py "$copy/"
scripts/fetch-wheels.sh --python "$python_folder/bin/python3.13" \
  --requirements examples/algorithms/series_stats/requirements.txt \
  --into "$copy/.venv/Lib/site-packages" >/dev/null
run build/example-algorithms series_stats "3, 5, 7, 9, 11"
