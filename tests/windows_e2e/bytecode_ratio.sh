#!/usr/bin/env bash
# The first call's time of an algorithm that imports numpy from its .venv,
# with and without the bytecode an app's install step makes, under Wine, in
# one run: two copies of the algorithm, one compiled by the install step's
# own script (windows/compile_bytecode.cmake) with the build's CPython 3.13,
# each run RUNS times, alternately, in a process of its own. Prints the
# medians and their ratio. Fails when a call fails or answers otherwise than
# the first, or when korvel wrote bytecode (into the uncompiled copy) or
# touched the bytecode that was there.
#
#   bytecode_ratio.sh PYTHON COMPILE_SCRIPT ALGORITHM_SOURCE WORK RUNS INPUT -- PROGRAM...
#
# PROGRAM... is the timing program (first_call_time.cc) with its emulator;
# $CMAKE, when set, is the cmake that runs the compile script.
# The figures go to standard output and to WORK/report.txt, which
# scripts/test-windows-e2e.sh shows after the suite.
set -euo pipefail
[ $# -ge 8 ] && [ "$7" = -- ] || { echo "usage: $0 PYTHON COMPILE_SCRIPT SOURCE WORK RUNS INPUT -- PROGRAM..." >&2; exit 2; }
python=$1 compile_script=$2 source=$3 work=$4 runs=$5 input=$6
shift 7
algorithm=$(basename "$source")

fail() { echo "bytecode_ratio: $*" >&2; exit 1; }

rm -rf "$work"
for copy in plain compiled; do
  mkdir -p "$work/$copy"
  cp -R "$source" "$work/$copy/"
  find "$work/$copy" -name __pycache__ -prune -exec rm -rf {} +
done
"${CMAKE:-cmake}" "-DKORVEL_BYTECODE_PYTHON=$python" "-DKORVEL_BYTECODE_FOLDERS=$work/compiled" \
  -P "$compile_script" >/dev/null || fail "the install step's compile failed"
bytecode_state() { find "$work/compiled" -name '*.pyc' -printf '%P %s %T@\n' | sort | sha256sum; }
compiled_before=$(bytecode_state)
count=$(find "$work/compiled" -name '*.pyc' | wc -l)
[ "$count" -gt 0 ] || fail "the install step compiled nothing"

declare -A times=([plain]="" [compiled]="")
expected=""
for ((run = 1; run <= runs; run++)); do
  for copy in plain compiled; do
    # Pipes and the null device as standard streams (see run_with_pipes.sh).
    line=$("$@" "Z:$work/$copy" "$algorithm" "$input" </dev/null | cat) ||
      fail "the call failed ($copy, run $run): $line"
    line=${line%$'\r'}
    answer=${line#* }
    [ -n "$expected" ] || expected=$answer
    [ "$answer" = "$expected" ] || fail "$copy, run $run answered '$answer', not '$expected'"
    times[$copy]+="${line%% *} "
  done
done

[ -z "$(find "$work/plain" -name __pycache__)" ] ||
  fail "korvel wrote bytecode: $(find "$work/plain" -name __pycache__ | head -n 3)"
[ "$(bytecode_state)" = "$compiled_before" ] || fail "korvel rewrote the installed bytecode"

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
without=$(median <<<"${times[plain]}")
with=$(median <<<"${times[compiled]}")
awk -v without="$without" -v with="$with" -v runs="$runs" -v count="$count" -v algorithm="$algorithm" -v plain="${times[plain]}" -v compiled="${times[compiled]}" 'BEGIN {
  printf "first call of %s (numpy from its .venv), %d runs each, alternating, under Wine:\n", algorithm, runs
  printf "  without bytecode: median %.0f ms (us: %s)\n", without / 1000, plain
  printf "  with the install step'"'"'s bytecode (%d .pyc files): median %.0f ms (us: %s)\n", count, with / 1000, compiled
  printf "  ratio with / without: %.2f\n", with / without
}' | tee "$work/report.txt"
