#!/usr/bin/env bash
# The flutter step: korvel's Dart side and its plugin under Flutter's real
# engine, in a Debian sid root of korvel's own (scripts/flutter-root.sh):
# the Dart checks (analyze, format, the package's and the example's tests
# under flutter_tester), then the plugin, the bridge and the embedder
# backend built there, and the end-to-end runs of tests/flutter and of the
# example's integration entry point on the engine. What runs inside the root
# is tests/flutter/run-in-root.sh; doc/flutter.md says what each part shows.
#
#   scripts/test-flutter.sh               the step (as root; sudo otherwise)
#   scripts/test-flutter.sh --setup-only  makes the root (or finds it made)
#                                         and stops; works as root inside a
#                                         chroot too (mmdebstrap nested)
#
#   KORVEL_BUILD_JOBS   parallel build jobs in the root (default: nproc)
#
# Caches, in ${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/korvel}:
# flutter/sid-root-<hash>/ (the root as a tar and the packages apt
# downloaded for it; a new package set is a new hash), and the numpy wheel
# (wheels/, scripts/fetch-wheels.sh). Each run unpacks a root of its own in
# build-flutter/run.*/, removed when the run ends: runs at once share only
# the caches, which are filled under their locks.
set -euo pipefail
cd "$(dirname "$0")/.."
clone=$PWD

log() { echo "flutter: $*" >&2; }

setup_only=0
case "${1:-}" in
  --setup-only) setup_only=1 ;;
  "") ;;
  *) echo "usage: scripts/test-flutter.sh [--setup-only]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=KORVEL_CACHE_DIR,XDG_CACHE_HOME,KORVEL_BUILD_JOBS "$0" "$@"
fi

# shellcheck source=scripts/flutter-root.sh
source scripts/flutter-root.sh

start=$(date +%s)
entry=$(flutter_root_entry)
flutter_root_make "$entry"
if [ "$setup_only" -eq 1 ]; then
  log "the $flutter_root_suite root is ready: $entry"
  exit 0
fi

mkdir -p build-flutter
run=$(mktemp -d "$clone/build-flutter/run.XXXXXX")
root="$run/root"
finish() {
  local status=$?
  if grep -qF " $root/" /proc/mounts; then
    log "$root still has mounts; not removing it"
  elif [ "$status" -eq 0 ]; then
    rm -rf "$run"
  else
    # The logs stay for a look; the root goes.
    [ -d "$root/work/logs" ] && mv "$root/work/logs" "$run/logs"
    rm -rf "$root"
    log "the run's logs are in $run/logs"
  fi
}
trap finish EXIT

mkdir -p "$root"
tar -xf "$entry/root.tar" -C "$root"
# The clone's files: those git knows of and would not ignore; in a copy
# without .git, all but the build folders.
mkdir -p "$root/src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -
else
  tar --exclude='./build*' --exclude=.dart_tool -cf - .
fi | tar -xf - -C "$root/src"
# numpy, for the series_stats example, from its pinned wheel (cached).
scripts/fetch-wheels.sh --requirements examples/algorithms/series_stats/requirements.txt \
  --into "$root/src/examples/algorithms/series_stats/.venv/Lib/site-packages" >/dev/null
log "the root is unpacked ($(($(date +%s) - start)) s); running the step inside it"

# A mount and process namespace of the run's own: its mounts and every
# process it leaves end with it.
unshare --mount --pid --fork sh -eu -c '
  root=$1
  shift
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  exec chroot "$root" /usr/bin/env -i "$@" /bin/bash /src/tests/flutter/run-in-root.sh
' sh "$root" HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  "KORVEL_BUILD_JOBS=${KORVEL_BUILD_JOBS:-$(nproc)}" \
  "KORVEL_FLUTTER_PACKAGES=${flutter_root_packages[*]}"
log "passed in $(($(date +%s) - start)) s"
