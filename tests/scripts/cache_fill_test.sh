#!/usr/bin/env bash
# cache_fill as several runs at once and a killed run meet it: an entry is
# filled once, appears only complete, and what a failed or killed fill left is
# neither used nor kept.
set -euo pipefail
source "$(dirname "$0")/../../scripts/cache.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# A fill that counts its runs, takes a while, and writes the entry's content
# last; "half" as its first argument stops it half way, with an exit.
slow_fill() {
  local mode=$1 count=$2 temp=$3
  echo run >>"$count"
  echo started >"$temp/started"
  sleep 0.5
  [ "$mode" = half ] && exit 3
  echo complete >"$temp/content"
}

# Two runs at once: one fill, both find the entry complete.
entry="$work/together/entry"
cache_fill "$entry" slow_fill whole "$work/together.count" & first=$!
cache_fill "$entry" slow_fill whole "$work/together.count" & second=$!
wait "$first" || fail "together: the first run failed"
wait "$second" || fail "together: the second run failed"
[ "$(wc -l <"$work/together.count")" -eq 1 ] || fail "together: the fill ran $(wc -l <"$work/together.count") times"
[ "$(cat "$entry/content" 2>/dev/null)" = complete ] || fail "together: the entry is not complete"

# The entry has the modes of any folder made under the umask, so that
# another user of a shared cache can read it (a private temporary folder,
# renamed, would keep 0700).
entry="$work/modes/entry"
(umask 022 && cache_fill "$entry" slow_fill whole "$work/modes.count") || fail "modes: the run failed"
[ "$(stat -c %a "$entry" 2>/dev/null)" = 755 ] ||
  fail "modes: the entry's mode is $(stat -c %a "$entry" 2>/dev/null), not 755 under umask 022"

# A fill that fails (by an exit) leaves no entry and no partial folder, and
# returns its status; the next run fills the entry.
entry="$work/failed/entry"
status=0
cache_fill "$entry" slow_fill half "$work/failed.count" || status=$?
[ "$status" -eq 3 ] || fail "failed: status $status, not the command's 3"
[ ! -e "$entry" ] || fail "failed: the entry exists"
! compgen -G "$entry.partial.*" >/dev/null || fail "failed: a partial folder is left"
cache_fill "$entry" slow_fill whole "$work/failed.count" || fail "failed: the next run failed"
[ "$(cat "$entry/content" 2>/dev/null)" = complete ] || fail "failed: the next run left no complete entry"

# A run killed while it fills (its whole process group, as a Ctrl+C or a
# CI's kill does): the lock goes with it, and the next run removes the half
# filled folder and fills the entry itself.
entry="$work/killed/entry"
setsid bash -c 'source "$1"; killed_fill() { touch "$1/from_the_killed_run"; sleep 60; }
  cache_fill "$0" killed_fill' "$entry" "$(dirname "$0")/../../scripts/cache.sh" & killed=$!
for _ in $(seq 200); do
  compgen -G "$entry.partial.*/from_the_killed_run" >/dev/null && break
  sleep 0.05
done
compgen -G "$entry.partial.*/from_the_killed_run" >/dev/null || fail "killed: the fill did not start"
kill -KILL -- "-$killed"
wait "$killed" 2>/dev/null || true
[ ! -e "$entry" ] || fail "killed: the killed run made the entry"
# Bounded: a lock left held would make this run wait for ever.
if timeout 20 bash -c 'source "$1"; eval "$2"; cache_fill "$0" slow_fill whole "$3"' \
    "$entry" "$(dirname "$0")/../../scripts/cache.sh" "$(declare -f slow_fill)" "$work/killed.count"; then
  [ "$(cat "$entry/content" 2>/dev/null)" = complete ] || fail "killed: the next run left no complete entry"
  [ ! -e "$entry/from_the_killed_run" ] || fail "killed: the entry holds the killed run's files"
  ! compgen -G "$entry.partial.*" >/dev/null || fail "killed: the half filled folder is left"
else
  fail "killed: the next run did not fill the entry (the lock still held?)"
fi

[ "$failures" -eq 0 ] && echo "cache_fill: every case passed"
exit "$((failures > 0))"
