#!/usr/bin/env bash
# korvel end to end on CPython's own Windows runtime, under Wine: cross-builds
# the plugin and bridge DLLs, the Windows test engine, korvel_host.exe and
# the end-to-end tests (tests/windows_e2e) in build-windows-e2e/ (or
# $KORVEL_WINDOWS_E2E_BUILD_DIR) and runs them through CTest. The numpy
# wheel for win_amd64 is fetched (scripts/fetch-wheels.sh) by the suite's
# first tests, into the algorithms' .venv in the build folder.
#
# Wine's machinery (a prefix and server of the build's own, the boot in the
# foreground, the checks for pipe holders) is scripts/test-windows.sh's,
# sourced from there. The downloads are cached per version in
# $KORVEL_CACHE_DIR (by default ${XDG_CACHE_HOME:-~/.cache}/korvel/).
#
#   KORVEL_BUILD_JOBS, KORVEL_TEST_JOBS   parallel build jobs and tests
#
# With --setup-only it only installs and fetches what the suite needs, the
# numpy wheel included.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/test-windows.sh
source scripts/test-windows.sh

e2e_main() {
  # korvel's download cache stays the caller's, outside the clone, though
  # HOME is the build folder's from here on.
  export KORVEL_CACHE_DIR="${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}"
  export KORVEL_WINDOWS_BUILD_DIR="${KORVEL_WINDOWS_E2E_BUILD_DIR:-build-windows-e2e}"
  windows_setup_environment
  if [ "${1:-}" = --setup-only ]; then
    windows_fetch
    scripts/fetch-wheels.sh --platform windows --python "$host_python" >/dev/null
    return
  fi
  windows_build -DKORVEL_WINDOWS_END_TO_END=ON
  trap stop_server EXIT
  start_server
  boot_session
  run_suite
  # The first call's time with and without the install step's bytecode.
  cat "$build_dir/tests/windows_e2e/bytecode_ratio/report.txt"
}

e2e_main "$@"
