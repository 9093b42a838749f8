#!/usr/bin/env bash
# The benchmark's in-process roads (bench/roads_bench.cc: korvel, the floor,
# the strict floor, the bare call, and the existence tests alone) on Linux
# and on Windows, one right after the other, so that their ratios can be set
# side by side: the Linux build in build/ (or $KORVEL_BUILD_DIR), and the
# Windows build, cross-compiled with MinGW-w64 in build-windows-bench/ (or
# $KORVEL_WINDOWS_BUILD_DIR), run under Wine with CPython's own Windows
# runtime beside it. Wine runs as scripts/test-windows.sh runs it (its
# functions: a prefix of the build folder's own, the session booted first,
# the address space not randomized).
#
#   scripts/bench-windows.sh                   both, a few minutes
#   scripts/bench-windows.sh --windows-only    the Windows build alone
#   scripts/bench-windows.sh --rounds=10       options go to both programs
#                                              (--help lists them)
set -Eeuo pipefail
cd "$(dirname "$0")/.."

export KORVEL_WINDOWS_BUILD_DIR=${KORVEL_WINDOWS_BUILD_DIR:-build-windows-bench}
# shellcheck source=test-windows.sh
source scripts/test-windows.sh

main() {
  local with_linux=1 bench_args=() arg
  for arg in "$@"; do
    case $arg in
      --windows-only) with_linux=0 ;;
      *) bench_args+=("$arg") ;;
    esac
  done
  export KORVEL_CACHE_DIR="${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}"
  local linux_build_dir=${KORVEL_BUILD_DIR:-build}
  if [ "$with_linux" -eq 1 ]; then
    # Before Wine's environment, which moves HOME into the Windows build.
    KORVEL_BUILD_DIR=$linux_build_dir scripts/build.sh
  fi
  windows_setup_environment
  windows_configure -DKORVEL_BUILD_BENCHMARKS=ON
  cmake --build "$build_dir" --parallel 4 --target korvel_roads_bench
  trap stop_server EXIT
  start_server
  boot_session
  if [ "$with_linux" -eq 1 ]; then
    printf '\n== Linux\n'
    "$linux_build_dir/bench/korvel_roads_bench" "${bench_args[@]}"
  fi
  printf '\n== Windows, under Wine\n'
  # Its standard streams a pipe and /dev/null: when one of them is a Linux
  # regular file (this script's output redirected to a file, say), CPython
  # under Wine cannot make its sys stream ("Invalid handle"; the runtime's
  # own python.exe fails alike), and korvel answers PY_INIT_FAILED.
  "${wine[@]}" "$build_dir/bench/roads/korvel_roads_bench.exe" "${bench_args[@]}" \
    </dev/null 2>&1 | cat
}

main "$@"
