#!/usr/bin/env bash
# Installs what is missing, then configures and builds korvel in build/
# (or in $KORVEL_BUILD_DIR). Extra arguments go to CMake's configure step;
# KORVEL_BUILD_JOBS bounds the parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

python_args=$(scripts/setup.sh | tail -n 1)
build_dir=${KORVEL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $python_args "$@" >/dev/null
cmake --build "$build_dir" --parallel ${KORVEL_BUILD_JOBS:-}
