#!/usr/bin/env bash
# Builds a CPython 3.13 with a shared libpython, once, from Debian's own CPython
# 3.13 source package, for machines that have none (Debian 12 has no 3.13), and
# prints its installation prefix. Later runs find the build and print its prefix
# at once.
#
#   scripts/build-cpython.sh          build it unless built, print its prefix
#   scripts/build-cpython.sh --find   print its prefix if it is built, else fail
#
# The build lives outside the clone, in korvel's cache (scripts/cache.sh), so that a new
# clone on the same machine reuses it, and two runs at once build it once. The source
# comes through apt by package name from a suite that has it (trixie's deb-src, through
# an apt state of korvel's own: the machine's sources stay as they are); the build uses
# the upstream tree of that package without Debian's patches,
# which fit Debian's own layout, not a prefix of ours. The first run takes about
# 6 minutes on two cores (see doc/building.md), mostly the compiler.
set -euo pipefail

log() { echo "build-cpython: $*" >&2; }

# shellcheck source=scripts/apt.sh
source "$(dirname "$0")/apt.sh"

# Named after the recipe, so that a build of an older recipe is made again.
prefix="$(korvel_cache_root)/cpython-3.13-build3"
if [ -e "$prefix/lib/libpython3.13.so" ]; then
  echo "$prefix"
  exit 0
fi
[ "${1:-}" = "--find" ] && exit 1

# The suite whose source package python3.13 is CPython 3.13 for its whole life.
readonly source_suite=trixie

# Builds CPython for $prefix and installs it into the folder $1, which
# cache_fill then renames to $prefix.
build_into() {
  local target=$1 source_package work
  source_package=$(cached_source_package "$source_suite" python3.13) || return 1
  local orig
  orig=$(compgen -G "$source_package/python3.13_*.orig.tar.*" | head -n 1)
  if [ -z "$orig" ]; then
    log "the python3.13 source package has no upstream tarball"
    return 1
  fi
  # What CPython's build needs for the standard library modules that matter
  # here (ctypes, zlib, ssl, bz2, lzma, sqlite3, uuid); xz-utils unpacks the
  # source.
  log "installing CPython's build dependencies"
  apt_install gcc g++ make pkg-config xz-utils libffi-dev zlib1g-dev libssl-dev libbz2-dev \
    liblzma-dev libsqlite3-dev uuid-dev || return 1
  work=$(mktemp -d)
  tar -xf "$orig" -C "$work"
  local source_dir
  source_dir=$(compgen -G "$work/Python-3.13.*" | head -n 1)
  local start build_log
  start=$(date +%s)
  # Kept after the build (this one is the only one: cache_fill's lock).
  build_log="$(korvel_cache_root)/logs/build-cpython.log"
  mkdir -p "$(dirname "$build_log")"
  log "building $(basename "$source_dir") for $prefix (its output: $build_log)"
  local status=0
  (
    cd "$source_dir"
    # The rpath lets the interpreter and the tests find libpython without
    # LD_LIBRARY_PATH.
    # pip from the source's own bundled wheel (no network): it downloads the
    # pinned wheels and pybind11.
    ./configure --prefix="$prefix" --enable-shared --with-ensurepip=install \
      LDFLAGS="-Wl,-rpath,$prefix/lib" &&
      make -j"${KORVEL_BUILD_JOBS:-$(nproc)}" &&
      # Installed under a staging root, then moved into the cache entry's
      # folder: the finished tree appears at $prefix only by cache_fill's
      # rename.
      make install DESTDIR="$work/staging"
  ) >"$build_log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$build_log" >&2
    log "the build failed; above is the end of $build_log"
  fi
  if [ "$status" -eq 0 ]; then
    cp -a "$work/staging$prefix/." "$target/" || status=1
    # Runs from the temporary folder: the rpath names $prefix, not yet there.
    LD_LIBRARY_PATH="$target/lib" PYTHONHOME="$target" \
      "$target/bin/python3.13" -c 'import ctypes, zlib, ssl, unicodedata, pip' ||
      { log "the built CPython lacks a standard module"; status=1; }
  fi
  rm -rf "$work"
  [ "$status" -eq 0 ] && log "built in $(($(date +%s) - start)) s"
  return "$status"
}

cache_fill "$prefix" build_into >&2 || exit 1
echo "$prefix"
