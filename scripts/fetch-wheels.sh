#!/usr/bin/env bash
# Fetches the wheels an algorithm's requirements file pins (by version and
# sha256) for CPython 3.13 on one platform, unpacks them, and with --into
# makes a folder hold exactly them: the .venv/Lib/site-packages that korvel
# puts on sys.path. pip only downloads (its hash check included); nothing is
# installed and nothing of a wheel is run.
#
# Each wheel is kept unpacked, per package, version, pins and platform, in
# korvel's cache (scripts/cache.sh: wheels/ in ${KORVEL_CACHE_DIR:-
# ${XDG_CACHE_HOME:-~/.cache}/korvel}), outside the clone; once there, no
# network is needed. An entry is complete or absent: several runs at once
# fetch it once, and a run that was killed leaves nothing half made. Prints
# the unpacked folders in the cache, one a line.
#
#   scripts/fetch-wheels.sh [--platform linux|windows] [--requirements FILE]
#                           [--into SITE_PACKAGES] [--python PYTHON]
#
#   --platform      linux (manylinux, x86_64; the default) or windows (win_amd64)
#   --requirements  the pins; default: the series_stats example's requirements.txt
#   --into          the folder to fill (replaced when it holds other wheels)
#   --python        the interpreter whose pip downloads (default: python3)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

log() { echo "fetch-wheels: $*" >&2; }
fail() { log "$*"; exit 1; }

platform=linux
requirements="$repo/examples/algorithms/series_stats/requirements.txt"
into=""
python=python3
while [ $# -gt 0 ]; do
  case "$1" in
    --platform) platform=${2:?--platform needs linux or windows}; shift 2 ;;
    --requirements) requirements=${2:?--requirements needs a file}; shift 2 ;;
    --into) into=${2:?--into needs a folder}; shift 2 ;;
    --python) python=${2:?--python needs an interpreter}; shift 2 ;;
    *) fail "unknown option $1" ;;
  esac
done

# The wheel tags pip is asked for, and what the unpacked tree must hold: the
# extension module at numpy's core and the native libraries beside it.
case "$platform" in
  linux)
    pip_platforms=(--platform manylinux_2_28_x86_64 --platform manylinux_2_17_x86_64
                   --platform manylinux2014_x86_64)
    extension_suffix=.cpython-313-x86_64-linux-gnu.so
    native_library='*.so*'
    ;;
  windows)
    pip_platforms=(--platform win_amd64)
    extension_suffix=.cp313-win_amd64.pyd
    native_library='*.dll'
    ;;
  *) fail "unknown platform $platform: linux or windows" ;;
esac

[ -f "$requirements" ] || fail "no requirements file $requirements"
command -v "$python" >/dev/null || fail "$python is missing: pass --python with a CPython 3"
# shellcheck source=scripts/cache.sh
source "$repo/scripts/cache.sh"
cache_root=$(korvel_cache_root)/wheels

# One pinned requirement per line, continuation lines joined, comments gone.
pins=$(sed -e 's/#.*//' "$requirements" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' |
  awk 'NF { $1 = $1; print }')
[ -n "$pins" ] || fail "$requirements pins nothing"

# Checks that numpy's tree holds its core extension module and native
# libraries for the platform.
check_numpy() {
  local tree=$1
  [ -d "$tree/numpy" ] || return 0
  compgen -G "$tree/numpy/_core/_multiarray_umath$extension_suffix" >/dev/null ||
    fail "$tree lacks numpy/_core/_multiarray_umath$extension_suffix"
  [ -n "$(find "$tree/numpy.libs" -maxdepth 1 -name "$native_library" 2>/dev/null)" ] ||
    fail "$tree lacks the native libraries in numpy.libs/"
}

# Fills the folder $4 (for cache_fill) with the one pinned wheel of the
# requirement line $1 (package $2, version $3), unpacked into site-packages/,
# and wheel.sha256, its digest and file name.
fetch_wheel_into() {
  local line=$1 name=$2 version=$3 target=$4
  "$python" -m pip --version >/dev/null 2>&1 ||
    fail "$python has no pip: python3 -m ensurepip, or apt-get install python3-pip"
  log "downloading $name $version for $platform"
  printf '%s\n' "$line" >"$target/requirement.txt"
  "$python" -m pip download --quiet --disable-pip-version-check --no-deps \
    --only-binary :all: "${pip_platforms[@]}" --python-version 3.13 --implementation cp \
    --abi cp313 --require-hashes -r "$target/requirement.txt" -d "$target/download" >&2 ||
    fail "pip could not download $name $version for $platform (its message is above)"
  local wheel digest
  wheel=$(find "$target/download" -maxdepth 1 -name '*.whl' | head -n 1)
  [ -n "$wheel" ] || fail "pip downloaded no wheel of $name $version for $platform"
  # pip checked the hash; so does this, against the pins themselves.
  digest=$(sha256sum "$wheel" | cut -d' ' -f1)
  [[ $line == *"--hash=sha256:$digest"* ]] || fail "$wheel does not match the pins of $name $version"
  "$python" -m zipfile -e "$wheel" "$target/site-packages" || fail "$wheel does not unpack"
  check_numpy "$target/site-packages"
  echo "$digest  $(basename "$wheel")" >"$target/wheel.sha256"
  rm -rf "$target/download" "$target/requirement.txt"
}

# Prints the unpacked folder of the one pinned wheel of the requirement line
# $1, fetching it into the cache the first time.
fetch_one() {
  local line=$1 name version
  if ! [[ $line =~ ^([A-Za-z0-9._-]+)==([A-Za-z0-9.+!_-]+)\ .*--hash=sha256: ]]; then
    fail "not pinned by version and sha256: '$line'"
  fi
  name=${BASH_REMATCH[1]}
  version=${BASH_REMATCH[2]}
  # Named by the pins too: new hashes for the same version are a new entry.
  local entry
  entry="$cache_root/$name-$version-$(printf '%s' "$line" | sha256sum | cut -c1-12)/$platform"
  cache_fill "$entry" fetch_wheel_into "$line" "$name" "$version" || exit 1
  echo "$entry/site-packages"
}

trees=()
while IFS= read -r line; do
  trees+=("$(fetch_one "$line")")
done <<<"$pins"

if [ -n "$into" ]; then
  # What the folder holds is recorded by the wheels' hashes, so a second run
  # copies nothing.
  stamp=$(for tree in "${trees[@]}"; do cat "$(dirname "$tree")/wheel.sha256"; done)
  if [ "$(cat "$into/.korvel-wheels" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$into"
    mkdir -p "$into"
    for tree in "${trees[@]}"; do cp -a "$tree/." "$into/"; done
    printf '%s\n' "$stamp" >"$into/.korvel-wheels"
    log "unpacked into $into"
  fi
fi
printf '%s\n' "${trees[@]}"
