#!/bin/sh
# Runs isolated_start_test (through $KORVEL_EMULATOR when set) and shows its
# report; with "closed" as the last argument, with the standard streams
# closed.
#   run_isolated_start.sh <program> <home|-> <prefix> <report> <open|closed>
program=$1 home=$2 prefix=$3 report=$4 streams=$5
rm -f "$report"
if [ "$streams" = closed ]; then
  $KORVEL_EMULATOR "$program" "$home" "$prefix" "$report" "$streams" <&- >&- 2>&-
else
  $KORVEL_EMULATOR "$program" "$home" "$prefix" "$report" "$streams"
fi
status=$?
cat "$report" 2>/dev/null || echo "no report written"
exit $status
