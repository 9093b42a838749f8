#!/usr/bin/env bash
# debian_mirror against the forms of apt's sources that machines have: each case
# is an apt folder of sources files and the mirror it must yield ("" for none).
set -euo pipefail
source "$(dirname "$0")/../../scripts/debian-mirror.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED FILE CONTENT [FILE CONTENT]...: writes the files under a fresh
# apt folder and compares what debian_mirror finds there with EXPECTED.
check() {
  local name=$1 expected=$2
  shift 2
  local etc="$work/$name"
  mkdir -p "$etc/sources.list.d"
  while [ "$#" -gt 0 ]; do
    printf '%s\n' "$2" >"$etc/$1"
    shift 2
  done
  local got
  got=$(debian_mirror "$etc")
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
}

check one-line http://m1/debian sources.list \
  'deb http://m1/debian bookworm main'
check options-with-spaces http://m2/debian sources.list \
  'deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://m2/debian bookworm main contrib'
check options-without-spaces http://m3/debian sources.list \
  'deb [arch=amd64,arm64] http://m3/debian bookworm-updates main'
check comments-and-security-first http://m4/debian sources.list \
  '# deb http://commented/debian bookworm main
deb http://security.example/debian-security bookworm-security main
   deb http://m4/debian bookworm main # the main archive'
check deb-src-only http://m5/debian sources.list \
  'deb-src http://m5/debian bookworm main'
check other-vendors-skipped http://m6/debian sources.list \
  'deb https://vendor.example/apt cloud-sdk-bookworm main
deb http://m6/debian bookworm main'
check list-file http://m7/debian sources.list.d/debian.list \
  'deb http://m7/debian stable main'
check deb822 http://m8/debian sources.list.d/debian.sources \
  'Types: deb
URIs: http://m8/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://m8/debian-security
Suites: bookworm-security
Components: main'
check deb822-security-stanza-first http://m9/debian sources.list.d/debian.sources \
  '# security first
Types: deb
URIs: http://m9/debian-security
Suites: bookworm-security
Components: main

Types: deb deb-src
URIs: http://m9/debian
Suites: bookworm
Components: main'
check deb822-several-uris-lower-case http://m10a/debian sources.list.d/debian.sources \
  'types: deb
uris: http://m10a/debian http://m10b/debian
suites: bookworm
components: main'
check deb822-continuation-lines http://m11/debian sources.list.d/debian.sources \
  'Types: deb
URIs:
 http://m11/debian
 http://m11b/debian
Suites:
 bookworm
Components: main'
check deb822-disabled-stanza http://m12/debian sources.list.d/debian.sources \
  'Enabled: no
Types: deb
URIs: http://disabled/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://m12/debian
Suites: bookworm
Components: main'
check deb822-other-vendor http://m13/debian \
  sources.list.d/a-vendor.sources \
  'Types: deb
URIs: https://vendor.example/node
Suites: nodistro
Components: main' \
  sources.list.d/debian.sources \
  'Types: deb
URIs: http://m13/debian
Suites: bookworm
Components: main'
check sources-list-before-the-folder http://m14/debian \
  sources.list 'deb http://m14/debian bookworm main' \
  sources.list.d/debian.sources \
  'Types: deb
URIs: http://later/debian
Suites: bookworm
Components: main'
check files-in-name-order http://m15/debian \
  sources.list.d/b.list 'deb http://later/debian bookworm main' \
  sources.list.d/a.sources \
  'Types: deb
URIs: http://m15/debian
Suites: bookworm
Components: main'
# This form, comment lines between the fields of each stanza, is what some
# machines' debian.sources hold (a snapshot address kept as a comment).
check deb822-comment-lines-inside-stanzas http://m16/debian sources.list.d/debian.sources \
  'Types: deb
# http://snapshot.example/archive/debian/20250520T000000Z
URIs: http://m16/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
# http://snapshot.example/archive/debian-security/20250520T000000Z
URIs: http://m16/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
check deb822-comment-ends-no-stanza http://m17/debian sources.list.d/debian.sources \
  'Types: deb
URIs: http://m17/debian
# Suites: trixie
Suites: bookworm
Components: main'
check none "" sources.list \
  '# only a comment
deb http://security.example/debian-security bookworm-security main'
check no-files ""

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
