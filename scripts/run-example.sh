#!/usr/bin/env bash
# Builds korvel and runs the example algorithms through the plugin library,
# exactly as a Flutter app's "pythonCall" would reach them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh >/dev/null
python_folder=$(build/korvel_host --help >/dev/null && scripts/setup.sh 2>/dev/null | tail -n 1 |
  sed -n 's/.*-DPython_ROOT_DIR=\([^ ]*\).*/\1/p')

run() {
  local algorithms=$1 algorithm=$2 input=$3
  echo "$algorithm <- $input"
  build/korvel_host call --algorithm-folder "$algorithms" --python-folder "$python_folder" \
    --algorithm-name "$algorithm" --script-name main.py --input "$input"
}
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
