#!/usr/bin/env bash
# Makes this machine ready to build and test korvel: the Debian packages, pybind11 3.x
# (from Debian's sid suite, pinned so that nothing else comes from there) and a CPython 3.13
# with a shared libpython: pyenv's 3.13.0, the distribution's, or else one that
# build-cpython.sh builds once from Debian's source package into a cache folder outside
# the clone. Quick when everything is already there.
#
#   scripts/setup.sh           build and test dependencies
#   scripts/setup.sh --windows also MinGW-w64 and Wine, for the Windows tests
#   scripts/setup.sh --windows-python
#                              also CPython's Windows runtime and headers, for the Windows
#                              build of the bridge (scripts/fetch-windows-python.sh)
#   scripts/setup.sh --fuzz    also clang's libFuzzer and sanitizer runtimes
#
# Prints, as its last line, the CMake arguments that point the build at the CPython found.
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

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

apt_updated=0
apt_update() {
  if [ "$apt_updated" -eq 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq >&2
    apt_updated=1
  fi
}

# Installs the named packages that dpkg does not report as installed.
apt_install() {
  local missing=()
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  log "installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
}

# debian_mirror: the Debian mirror this machine already uses, so that the sid suite
# comes from the same place.
source "$(dirname "$0")/debian-mirror.sh"

pybind11_ok() {
  local header=/usr/include/pybind11/detail/common.h
  [ -f "$header" ] && grep -qE '#define PYBIND11_VERSION_MAJOR 3' "$header"
}

install_pybind11() {
  pybind11_ok && return 0
  local mirror
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    log "no Debian mirror found in the apt sources; install pybind11 3.x headers by hand"
    exit 1
  fi
  log "adding Debian's sid suite for pybind11-dev only"
  "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/korvel-sid.sources >/dev/null <<SOURCES
Types: deb
URIs: $mirror
Suites: sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  "${sudo_cmd[@]}" tee /etc/apt/preferences.d/korvel-sid >/dev/null <<'PIN'
# Nothing comes from sid unless it is named here.
Package: *
Pin: release n=sid
Pin-Priority: -10

Package: pybind11-dev
Pin: release n=sid
Pin-Priority: 990
PIN
  apt_updated=0
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    pybind11-dev >&2
  if ! pybind11_ok; then
    log "pybind11-dev from sid is not version 3.x; korvel needs pybind11 3"
    exit 1
  fi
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

apt_install cmake g++ ninja-build libgtest-dev libgmock-dev googletest libbenchmark-dev pkg-config
install_pybind11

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

# scripts/fetch-wheels.sh downloads the tests' wheels with this CPython's pip
# (pyenv's builds carry their own).
if [ "$python_prefix" = /usr ]; then
  apt_install python3-pip
fi

if [ "$want_windows" -eq 1 ]; then
  # wine64-preloader: without it the loader's heap can land where Wine maps
  # its shared user data, and a program then ends at start with status 1.
  apt_install g++-mingw-w64-x86-64-posix wine64 wine64-preloader wine
fi
if [ "$want_windows_python" -eq 1 ]; then
  apt_install mingw-w64-tools osslsigncode openssl ca-certificates
  "$(dirname "$0")/fetch-windows-python.sh" >/dev/null
fi
if [ "$want_fuzz" -eq 1 ]; then
  apt_install clang libclang-rt-dev
fi

echo "-DPython_ROOT_DIR=$python_prefix"
