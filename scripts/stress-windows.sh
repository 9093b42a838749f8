#!/usr/bin/env bash
# Runs the Windows suite over and over, each time as scripts/test-windows.sh
# runs it (same build, environment, boot, CTest line and checks), and counts
# the runs that fail and the tests that time out:
#
#   scripts/stress-windows.sh [runs]        (50 unless given)
#
# First `runs` times on a fresh server with a fresh prefix each, as a clean
# clone's CI run meets Wine; then `runs` times on one server and one boot.
# Each run's output is kept in <build>/wine/stress/; those of failed runs are
# named on the way. Exits with status 1 when any run failed.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=test-windows.sh
source scripts/test-windows.sh

runs=${1:-50}
case $runs in
  '' | *[!0-9]*) log "usage: $0 [runs]"; exit 2 ;;
esac

windows_setup_environment
windows_build
stress_dir="$build_dir/wine/stress"
rm -rf "$stress_dir"
mkdir -p "$stress_dir"
trap stop_server EXIT

failed_runs=0
timed_out_tests=0

# Runs the suite once into $stress_dir/<name>.log and counts the outcome.
suite_once() {
  local name=$1 status=0 timeouts
  run_suite >"$stress_dir/$name.log" 2>&1 || status=$?
  timeouts=$(grep -c '\*\*\*Timeout' "$stress_dir/$name.log" || true)
  timed_out_tests=$((timed_out_tests + timeouts))
  if [ "$status" -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    log "run $name failed ($timeouts timed out): $stress_dir/$name.log"
  fi
}

started=$SECONDS
for i in $(seq "$runs"); do
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  start_server
  boot_session
  suite_once "fresh-$i"
  stop_server
done
fresh_seconds=$((SECONDS - started))
fresh_failed=$failed_runs fresh_timeouts=$timed_out_tests

started=$SECONDS
start_server
boot_session
for i in $(seq "$runs"); do
  suite_once "one-server-$i"
done
stop_server
one_seconds=$((SECONDS - started))

log "fresh server and prefix: $runs runs, $fresh_failed failed," \
    "$fresh_timeouts tests timed out, ${fresh_seconds}s"
log "one server: $runs runs, $((failed_runs - fresh_failed)) failed," \
    "$((timed_out_tests - fresh_timeouts)) tests timed out, ${one_seconds}s"
[ "$failed_runs" -eq 0 ]
