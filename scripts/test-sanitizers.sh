#!/usr/bin/env bash
# Builds korvel and its tests with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize/ (or $KORVEL_SANITIZE_BUILD_DIR)
# and runs the test suite there twice:
#   1. with CPython's own allocator and leak checking on: every allocation of
#      ours is checked for leaks, minus the few that cmake/sanitizers/lsan.supp
#      proves to belong to a dependency (small Python objects are not: they
#      sit in pymalloc's arenas, which LeakSanitizer does not track; the
#      soak's count of the interpreter's blocks covers those);
#   2. with PYTHONMALLOC=malloc, so that every Python object lives in ASan's
#      heap and a reference-count fault of ours shows as a use after free (no
#      leak check: the interpreter does not free everything at finalisation).
# Every report goes to a file, and any file fails the run: some tests judge a
# program by its output or expect it to fail, and would pass over a report.
# Extra arguments go to ctest (e.g. -R Plugin); --setup-only only installs
# what the build needs (the sanitizers' runtimes come with GCC).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${KORVEL_SANITIZE_BUILD_DIR:-build-sanitize}
python_args=$(scripts/setup.sh | tail -n 1)
[ "${1:-}" = --setup-only ] && exit 0
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_BENCHMARKS=OFF $python_args >/dev/null
cmake --build "$build_dir" --parallel ${KORVEL_BUILD_JOBS:-}

reports="$PWD/$build_dir/sanitizer-reports"
# libpython has no frame pointers: only the slow unwinder sees past it to the
# frames that the suppressions name.
export LSAN_OPTIONS="suppressions=$PWD/cmake/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
asan_common="check_initialization_order=1:strict_init_order=1"
asan_common+=":detect_stack_use_after_return=1:log_path=$reports/asan"
# The runtime of this clang reads a dynamic TLS block that happens to start at
# a certain page offset as if it had glibc 2.19's header, and LeakSanitizer's
# tracer then dies on the range it made up (libpython's thread state is in
# dynamic TLS, so a new allocation anywhere can move a block there). Thread
# states are reachable from their interpreter as well.
asan_common+=":intercept_tls_get_addr=0"

failed=0
# Runs ctest with the given environment settings; a failing test or a report
# fails the run, after the other run has had its turn.
run_suite() {
  local title=$1
  shift
  echo "sanitizers: $title" >&2
  rm -rf "$reports"
  mkdir -p "$reports"
  env "$@" ctest --test-dir "$build_dir" --output-on-failure \
    --parallel "${KORVEL_TEST_JOBS:-$(nproc)}" --timeout 600 "${ctest_args[@]}" || failed=1
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizers: reports in the $title:" >&2
    cat "$reports"/* >&2
    failed=1
  fi
}

ctest_args=("$@")
run_suite "leak-checked run" \
  "ASAN_OPTIONS=$asan_common:detect_leaks=1:fast_unwind_on_malloc=0"
run_suite "run with Python objects in ASan's heap" \
  PYTHONMALLOC=malloc "ASAN_OPTIONS=$asan_common:detect_leaks=0"
exit "$failed"
