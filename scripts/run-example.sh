#!/usr/bin/env bash
# Builds korvel and runs the example algorithms through the plugin library,
# exactly as a Flutter app's "pythonCall" would reach them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh >/dev/null
python_folder=$(build/korvel_host --help >/dev/null && scripts/setup.sh 2>/dev/null | tail -n 1 | sed 's/^-DPython_ROOT_DIR=//')

run() {
  local algorithm=$1 input=$2
  echo "$algorithm <- $input"
  build/korvel_host call --algorithm-folder examples/algorithms --python-folder "$python_folder" \
    --algorithm-name "$algorithm" --script-name main.py --input "$input"
}
run word_stats "the quick brown fox jumps over the lazy dog; the fox wins"
run slugger "Grüße aus Köln: Python in Flutter!"
