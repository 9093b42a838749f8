#!/usr/bin/env bash
# flutter_root_failure against what mmdebstrap and apt print when the sid
# root cannot be made: each case is the end of such an output and the start
# of the reason the flutter step gives for it.
set -euo pipefail
source "$(dirname "$0")/../../scripts/flutter-root.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED_START OUTPUT
check() {
  local name=$1 expected=$2 got
  printf '%s\n' "$3" >"$work/$name.log"
  got=$(flutter_root_failure "$work/$name.log")
  if [[ $got != "$expected"* ]]; then
    echo "FAIL $name: expected '$expected...', got '$got'"
    failures=$((failures + 1))
  fi
}

check package-gone \
  "the Debian suite sid no longer has the package(s) flutter-tester korvel-gone: they were removed or renamed" \
  'I: installing remaining packages inside the chroot...
Reading package lists...
Building dependency tree...
E: Unable to locate package korvel-gone
E: Package '"'"'flutter-tester'"'"' has no installation candidate
E: setup failed: E: apt-get --yes install dart-sdk korvel-gone failed
E: mmdebstrap failed to run'
check suite-moved "the Debian suite sid is not at the mirror any more" \
  "Err:2 http://mirror/debian sid Release
  404  Not Found [IP: 192.0.2.1 80]
E: The repository 'http://mirror/debian sid Release' does not have a Release file.
E: mmdebstrap failed to run"
check expired "the mirror's sid Release file is out of its validity dates" \
  "E: Release file for http://mirror/debian/dists/sid/InRelease is expired (invalid since 3d 2h). Updates for this repository will not be applied.
E: mmdebstrap failed to run"
check transition "the packages of sid cannot be installed together today" \
  "The following packages have unmet dependencies:
 flutter-tester : Depends: libflutter-engine (= 3.47.5+ds1-3) but 3.47.5+ds1-4 is to be installed
E: Unable to correct problems, you have held broken packages.
E: mmdebstrap failed to run"
check no-mirror "no Debian mirror found in this machine's apt sources" \
  "no Debian mirror found in this machine's apt sources, to make the sid root from"
check other "mmdebstrap could not make the sid root" \
  "E: mmdebstrap failed to run"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "flutter_root_failure: all cases passed"
