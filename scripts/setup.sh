#!/usr/bin/env bash
# Makes this machine ready to build and test korvel: the Debian packages (from the
# machine's own apt sources, which it leaves as they are), a CPython 3.13 with a shared
# libpython (pyenv's 3.13.0, the distribution's, or else one that build-cpython.sh builds
# once from Debian's source package into korvel's cache) and pybind11 3.x (from PyPI by
# version and hash, into korvel's cache). Quick when everything is already there.
#
#   scripts/setup.sh           build and test dependencies
#   scripts/setup.sh --windows also MinGW-w64 and Wine, for the Windows tests
#   scripts/setup.sh --windows-python
#                              also CPython's Windows runtime and headers, for the Windows
#                              build of the bridge (scripts/fetch-windows-python.sh)
#   scripts/setup.sh --fuzz    also clang's libFuzzer and sanitizer runtimes
#
# Prints, as its last line, the CMake arguments that point the build at the CPython and
# pybind11 found. That CPython's bin/python3.13 has pip.
set -euo pipefail

want_windows=0
want_fuzz=0
want_windows_python=0
for arg in "$@"; do
  case "$arg" in
    --windows) want_windows=1 ;;
    --windows-python) want_windows=1; want_windows_python=1 ;;
    --fuzz) want_fuzz=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

log() { echo "setup: $*" >&2; }

# shellcheck source=scripts/apt.sh
source "$(dirname "$0")/apt.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)

# Earlier versions of this script added a sid suite with a pin (for pybind11)
# and a trixie source suite (for CPython's source) to the machine's apt
# configuration, and left them there. Nothing of korvel belongs there: they go.
remove_old_apt_additions() {
  local leftover removed=()
  for leftover in /etc/apt/sources.list.d/korvel-sid.sources /etc/apt/preferences.d/korvel-sid \
      /etc/apt/sources.list.d/korvel-python-source.sources; do
    if [ -e "$leftover" ]; then
      "${apt_sudo[@]}" rm -f "$leftover"
      removed+=("$leftover")
    fi
  done
  if [ "${#removed[@]}" -gt 0 ]; then
    log "removed what an earlier korvel setup had added to apt's configuration: ${removed[*]}"
    apt_updated=0
  fi
}

# pybind11 3.x from PyPI, by version and hash, unpacked into korvel's cache (the
# machine's apt sources have no pybind11 3). Prints the folder of its CMake
# package, for pybind11_DIR.
readonly pybind11_requirements="$repo/scripts/requirements/pybind11.txt"
fetch_pybind11_into() {
  local python=$1 temp=$2
  log "downloading pybind11 ($(sed -n 's/^\(pybind11==[^ ]*\).*/\1/p' "$pybind11_requirements")) with pip"
  "$python" -m pip download --quiet --disable-pip-version-check --no-deps --only-binary :all: \
    --require-hashes -r "$pybind11_requirements" -d "$temp/download" >&2 ||
    { log "pip could not download pybind11 (its message is above)"; return 1; }
  "$python" -m zipfile -e "$temp"/download/pybind11-*.whl "$temp/wheel" &&
    rm -rf "$temp/download" &&
    grep -qE '#define PYBIND11_VERSION_MAJOR 3' "$temp/wheel/pybind11/include/pybind11/detail/common.h" ||
    { log "the pybind11 wheel holds no pybind11 3 headers"; return 1; }
}
install_pybind11() {
  local python=$1 version
  version=$(sed -n 's/^pybind11==\([^ ]*\).*/\1/p' "$pybind11_requirements")
  local entry
  entry="$(korvel_cache_root)/pybind11/$version-$(sha256sum "$pybind11_requirements" | cut -c1-12)"
  cache_fill "$entry" fetch_pybind11_into "$python" >&2 || exit 1
  echo "$entry/wheel/pybind11/share/cmake/pybind11"
}

# Finds a CPython 3.13 with a shared libpython and prints its installation prefix.
find_python313() {
  if command -v pyenv >/dev/null 2>&1; then
    local prefix
    if prefix=$(pyenv prefix 3.13.0 2>/dev/null) && [ -e "$prefix/lib/libpython3.13.so" ]; then
      echo "$prefix"
      return 0
    fi
  fi
  if [ -e /usr/include/python3.13/Python.h ] && compgen -G '/usr/lib/*/libpython3.13.so' >/dev/null; then
    echo /usr
    return 0
  fi
  # The one that an earlier run built.
  "$(dirname "$0")/build-cpython.sh" --find
}

remove_old_apt_additions
apt_install cmake g++ ninja-build libgtest-dev libgmock-dev googletest libbenchmark-dev pkg-config

if ! python_prefix=$(find_python313); then
  if apt-cache policy python3.13-dev 2>/dev/null | grep -q 'Candidate: [0-9]'; then
    apt_install python3.13-dev
    python_prefix=$(find_python313) || true
  fi
fi
if [ -z "${python_prefix:-}" ]; then
  # Once per machine; later runs find the build in its cache folder.
  log "no CPython 3.13 with a shared libpython found: building one from Debian's source package"
  python_prefix=$("$(dirname "$0")/build-cpython.sh")
fi

# Its pip downloads pybind11, CPython's Windows runtime and the tests' wheels
# (pyenv's and build-cpython.sh's CPython carry their own; Debian's needs
# python3-pip).
pip_python="$python_prefix/bin/python3.13"
if ! "$pip_python" -m pip --version >/dev/null 2>&1; then
  apt_install python3-pip
  "$pip_python" -m pip --version >/dev/null 2>&1 ||
    { log "$pip_python has no pip: install pip for it (python3 -m ensurepip)"; exit 1; }
fi

pybind11_dir=$(install_pybind11 "$pip_python")

if [ "$want_windows" -eq 1 ]; then
  # wine64-preloader: without it the loader's heap can land where Wine maps
  # its shared user data, and a program then ends at start with status 1.
  apt_install g++-mingw-w64-x86-64-posix wine64 wine64-preloader wine
fi
if [ "$want_windows_python" -eq 1 ]; then
  # xz-utils unpacks the CPython source that the Windows headers come from.
  apt_install mingw-w64-tools osslsigncode openssl ca-certificates xz-utils
  "$(dirname "$0")/fetch-windows-python.sh" --python "$pip_python" >/dev/null
fi
if [ "$want_fuzz" -eq 1 ]; then
  apt_install clang libclang-rt-dev
fi

echo "-DPython_ROOT_DIR=$python_prefix -Dpybind11_DIR=$pybind11_dir"
