#!/usr/bin/env bash
# Builds a CPython 3.13 with a shared libpython, once, from Debian's own CPython
# 3.13 source package, for machines that have none (Debian 12 has no 3.13), and
# prints its installation prefix. Later runs find the build and print its prefix
# at once.
#
#   scripts/build-cpython.sh          build it unless built, print its prefix
#   scripts/build-cpython.sh --find   print its prefix if it is built, else fail
#
# The build lives outside the clone, in ${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/korvel}
# /cpython-3.13, so that a new clone on the same machine reuses it. The source comes
# through apt by package name from a suite that has it (trixie's deb-src, added for
# this); the build uses the upstream tree of that package without Debian's patches,
# which fit Debian's own layout, not a prefix of ours. The first run takes about
# 6 minutes on two cores (see doc/building.md), mostly the compiler.
set -euo pipefail

log() { echo "build-cpython: $*" >&2; }

cache=${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}
prefix="$cache/cpython-3.13"
# Written last: a build that was cut short is not taken for a finished one.
# Named after the recipe, so that a build of an older recipe is made again.
done_mark="$prefix/.korvel-build-complete-2"
if [ -f "$done_mark" ] && [ -e "$prefix/lib/libpython3.13.so" ]; then
  echo "$prefix"
  exit 0
fi
[ "${1:-}" = "--find" ] && exit 1

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

source "$(dirname "$0")/debian-mirror.sh"
mirror=$(debian_mirror)
if [ -z "$mirror" ]; then
  log "no Debian mirror found in the apt sources to fetch CPython 3.13's source from"
  exit 1
fi

# The suite whose source package python3.13 is CPython 3.13 for its whole life.
source_suite=trixie
log "adding Debian's $source_suite source suite, for the python3.13 source package"
"${sudo_cmd[@]}" tee /etc/apt/sources.list.d/korvel-python-source.sources >/dev/null <<SOURCES
Types: deb-src
URIs: $mirror
Suites: $source_suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
"${sudo_cmd[@]}" apt-get update -qq >&2

# What CPython's build needs for the standard library modules that matter here
# (ctypes, zlib, ssl, bz2, lzma, sqlite3, uuid); xz-utils unpacks the source.
build_deps=(gcc g++ make pkg-config xz-utils libffi-dev zlib1g-dev libssl-dev libbz2-dev
  liblzma-dev libsqlite3-dev uuid-dev)
log "installing CPython's build dependencies"
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  "${build_deps[@]}" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$(date +%s)
log "fetching the python3.13 source package"
(cd "$work" && apt-get source --download-only -qq python3.13 >&2)
orig=$(compgen -G "$work/python3.13_*.orig.tar.*" | head -n 1)
if [ -z "$orig" ]; then
  log "apt-get source python3.13 brought no upstream tarball"
  exit 1
fi
tar -xf "$orig" -C "$work"
source_dir=$(compgen -G "$work/Python-3.13.*" | head -n 1)

log "building $(basename "$source_dir") into $prefix"
rm -rf "$prefix"
mkdir -p "$prefix"
(
  cd "$source_dir"
  # The rpath lets the interpreter and the tests find libpython without
  # LD_LIBRARY_PATH.
  # pip from the source's own bundled wheel (no network): scripts/fetch-wheels.sh
  # downloads the tests' wheels with it.
  ./configure --prefix="$prefix" --enable-shared --with-ensurepip=install \
    LDFLAGS="-Wl,-rpath,$prefix/lib" >"$work/configure.log" 2>&1 ||
    { tail -n 30 "$work/configure.log" >&2; exit 1; }
  make -j"$(nproc)" >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; exit 1; }
  make install >"$work/install.log" 2>&1 || { tail -n 30 "$work/install.log" >&2; exit 1; }
)
"$prefix/bin/python3.13" -c 'import ctypes, zlib, ssl, unicodedata, pip' ||
  { log "the built CPython lacks a standard module"; exit 1; }
touch "$done_mark"
log "built in $(($(date +%s) - start)) s"
echo "$prefix"
