#!/usr/bin/env bash
# Builds korvel and its tests with ThreadSanitizer in build-tsan/ (or
# $KORVEL_TSAN_BUILD_DIR) and runs the tests of korvel's threads: the Python
# thread with a stand-in bridge (no Python at all) and its reply sender, the
# plugin's queue, timeouts, cancel and shutdown through the test engine, the
# interpreter's end, the lanes of own interpreters, and the test engine's
# reply path. Reports inside libpython, which is not built for
# ThreadSanitizer, are suppressed (cmake/sanitizers/tsan.supp); any other
# report fails the run. Extra arguments go to ctest; --setup-only only
# installs what the build needs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${KORVEL_TSAN_BUILD_DIR:-build-tsan}
python_args=$(scripts/setup.sh | tail -n 1)
[ "${1:-}" = --setup-only ] && exit 0
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_SANITIZE=thread -DKORVEL_BUILD_BENCHMARKS=OFF $python_args >/dev/null
cmake --build "$build_dir" --parallel "${KORVEL_BUILD_JOBS:-8}"

reports="$PWD/$build_dir/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$PWD/cmake/sanitizers/tsan.supp:halt_on_error=0:log_path=$reports/tsan:second_deadlock_stack=1"
failed=0
ctest --test-dir "$build_dir" --output-on-failure --parallel "${KORVEL_TEST_JOBS:-8}" \
  -R 'PythonThread|ReplySender|ExitTest|LifetimeTest|MessageDelivery|PluginTest|PluginRegistration|LanesTest' \
  "$@" || failed=1
if compgen -G "$reports/*" >/dev/null; then
  echo "test-tsan: ThreadSanitizer reports:" >&2
  cat "$reports"/* >&2
  failed=1
fi
exit "$failed"
