#!/usr/bin/env bash
# Cross-builds korvel's Windows code with MinGW-w64 in build-windows/ (or
# $KORVEL_WINDOWS_BUILD_DIR) and runs its tests under Wine through CTest.
# Installs MinGW-w64 and Wine when missing. Wine runs in a prefix of the
# build's own, with one server for the whole run.
#
# The configure line, for a build by hand:
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DKORVEL_WINDOWS_TESTS_ONLY=ON -DKORVEL_BUILD_BENCHMARKS=OFF
# and for its tests the environment that this script sets up.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { echo "test-windows: $*" >&2; }

scripts/setup.sh --windows >/dev/null

build_dir=${KORVEL_WINDOWS_BUILD_DIR:-build-windows}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

# Everything Wine keeps goes into the build folder, whatever the caller's
# home and desktop.
export WINEPREFIX="$build_dir/wine/prefix"
export HOME="$build_dir/wine/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX" "$HOME"

# One server for the run: without it each program whose output goes to a
# pipe, as under CTest, waits seconds for a server to start and stop.
server_pid=""
stop_server() {
  [ -n "$server_pid" ] || return 0
  # Ends the prefix's remaining processes (services started at boot) too.
  "$wineserver" -k >/dev/null 2>&1 || kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
trap stop_server EXIT

"$wineserver" -f -p >/dev/null 2>&1 &
server_pid=$!
# Clients started before the server listens would start a server of their own.
# The socket's folder is named after the prefix's device and inode, under
# /tmp/.wine-UID or, in some builds, a folder /tmp/wine-XXXXXX of its own.
server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
server_listening() {
  local socket
  for socket in /tmp/.wine-"$(id -u)"/"$server_dir"/socket \
                /tmp/wine-*/"$server_dir"/socket; do
    [ -S "$socket" ] && return 0
  done
  return 1
}
for _ in $(seq 100); do
  server_listening && break
  kill -0 "$server_pid" 2>/dev/null || { log "wineserver failed to start"; exit 1; }
  sleep 0.1
done
server_listening || { log "wineserver did not open its socket ($server_dir)"; exit 1; }

# The prefix is made on first use; building meanwhile.
"$wine" wineboot >/dev/null 2>&1 &
boot_pid=$!

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_WINDOWS_TESTS_ONLY=ON -DKORVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" --parallel

wait "$boot_pid" || { log "wineboot failed"; exit 1; }
# Wine's crash handler can end a crashed program with exit code 0; with a
# debugger that cannot be started, a crash is a failure every time.
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /d no_such_debugger.exe /f >/dev/null 2>&1

ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" \
  --timeout 300
