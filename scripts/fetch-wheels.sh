#!/usr/bin/env bash
# Fetches the wheels an algorithm's requirements file pins (by version and
# sha256) for CPython 3.13 on one platform, unpacks them, and with --into
# makes a folder hold exactly them: the .venv/Lib/site-packages that korvel
# puts on sys.path. pip only downloads (its hash check included); nothing is
# installed and nothing of a wheel is run.
#
# Each wheel is kept, downloaded and unpacked, per package, version and
# platform in $KORVEL_CACHE_DIR/wheels/ (by default
# ${XDG_CACHE_HOME:-$HOME/.cache}/korvel/wheels/), outside the
# clone; once there, no network is needed. Prints the unpacked folders in
# the cache, one a line.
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
cache_root=${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}/wheels

# One pinned requirement per line, continuation lines joined, comments gone.
pins=$(sed -e 's/#.*//' "$requirements" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' |
  awk 'NF { $1 = $1; print }')
[ -n "$pins" ] || fail "$requirements pins nothing"

# Downloads (when not cached) and unpacks (when not yet) the one pinned wheel
# of the requirement line $1; prints its unpacked folder.
fetch_one() {
  local line=$1 name version
  if ! [[ $line =~ ^([A-Za-z0-9._-]+)==([A-Za-z0-9.+!_-]+)\ .*--hash=sha256: ]]; then
    fail "not pinned by version and sha256: '$line'"
  fi
  name=${BASH_REMATCH[1]}
  version=${BASH_REMATCH[2]}
  local folder="$cache_root/$name-$version/$platform"
  local unpacked="$folder/site-packages"
  if [ -f "$folder/unpacked.sha256" ]; then
    echo "$unpacked"
    return 0
  fi

  mkdir -p "$folder"
  local wheel
  wheel=$(find "$folder" -maxdepth 1 -name '*.whl' | head -n 1)
  if [ -z "$wheel" ]; then
    "$python" -m pip --version >/dev/null 2>&1 ||
      fail "$python has no pip: python3 -m ensurepip, or apt-get install python3-pip"
    log "downloading $name $version for $platform"
    local pinned="$folder/requirement.txt"
    printf '%s\n' "$line" >"$pinned"
    "$python" -m pip download --quiet --disable-pip-version-check --no-deps \
      --only-binary :all: "${pip_platforms[@]}" --python-version 3.13 --implementation cp \
      --abi cp313 --require-hashes -r "$pinned" -d "$folder/download" >&2 ||
      fail "pip could not download $name $version for $platform (its message is above)"
    wheel=$(find "$folder/download" -maxdepth 1 -name '*.whl' | head -n 1)
    [ -n "$wheel" ] || fail "pip downloaded no wheel of $name $version for $platform"
    mv "$wheel" "$folder/"
    rm -rf "$folder/download" "$pinned"
    wheel="$folder/$(basename "$wheel")"
  fi

  # pip checked the download; the cached file is checked again before use.
  local digest
  digest=$(sha256sum "$wheel" | cut -d' ' -f1)
  [[ $line == *"--hash=sha256:$digest"* ]] ||
    fail "$wheel does not match the pins of $name $version: remove $folder"
  rm -rf "$unpacked"
  "$python" -m zipfile -e "$wheel" "$unpacked" || fail "$wheel does not unpack"
  echo "$digest  $(basename "$wheel")" >"$folder/unpacked.sha256"
  echo "$unpacked"
}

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

trees=()
while IFS= read -r line; do
  tree=$(fetch_one "$line")
  check_numpy "$tree"
  trees+=("$tree")
done <<<"$pins"

if [ -n "$into" ]; then
  # What the folder holds is recorded by the wheels' hashes, so a second run
  # copies nothing.
  stamp=$(for tree in "${trees[@]}"; do cat "$(dirname "$tree")/unpacked.sha256"; done)
  if [ "$(cat "$into/.korvel-wheels" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$into"
    mkdir -p "$into"
    for tree in "${trees[@]}"; do cp -a "$tree/." "$into/"; done
    printf '%s\n' "$stamp" >"$into/.korvel-wheels"
    log "unpacked into $into"
  fi
fi
printf '%s\n' "${trees[@]}"
