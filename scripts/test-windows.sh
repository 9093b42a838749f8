#!/usr/bin/env bash
# Cross-builds korvel's Windows code with MinGW-w64 in build-windows/ (or
# $KORVEL_WINDOWS_BUILD_DIR) and runs its tests under Wine through CTest.
# Installs MinGW-w64 and Wine when missing. Wine runs in a prefix of the
# build's own, with one server for the whole run. With --setup-only it only
# installs and fetches what the build needs.
#
# The configure line, for a build by hand:
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DKORVEL_WINDOWS_TESTS_ONLY=ON -DKORVEL_BUILD_BENCHMARKS=OFF
# and for its tests the environment that this script sets up.
#
# Why the boot comes first, in the foreground: the first program of a new
# Wine server boots the session (wineboot --init), and the services it starts
# (services.exe, winedevice.exe, plugplay.exe, svchost.exe) keep that
# program's Unix standard error for their whole life. Were that program a
# test, CTest would wait for its output pipe to close until the timeout. So
# wineboot boots the session with its output in a log, before any test; the
# tests start once the boot's services run, and the checks below make sure
# that no prefix process is left holding a pipe.
#
# scripts/stress-windows.sh sources this file for its functions.
set -Eeuo pipefail

log() { echo "test-windows: $*" >&2; }

# No step fails silently: the failing command, its line and its status.
report_error() {
  local status=$?
  log "failed (status $status) at ${BASH_SOURCE[1]:-?}:${BASH_LINENO[0]}: $BASH_COMMAND"
}
trap report_error ERR

windows_setup_environment() {
  build_dir=${KORVEL_WINDOWS_BUILD_DIR:-build-windows}
  mkdir -p "$build_dir"
  build_dir=$(cd "$build_dir" && pwd)
  log_dir="$build_dir/wine/logs"

  # Wine's programs run as CTest runs the tests (the toolchain file's
  # emulator): with the address space not randomized, see there why.
  wine_loader=/usr/lib/wine/wine64
  wine=(setarch x86_64 --addr-no-randomize "$wine_loader")
  wineserver=/usr/lib/wine/wineserver64

  # Everything Wine keeps goes into the build folder, whatever the caller's
  # home and desktop.
  export WINEPREFIX="$build_dir/wine/prefix"
  export HOME="$build_dir/wine/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
  export XDG_CACHE_HOME="$HOME/.cache"
  export WINEDEBUG=-all
  # Wine spells Windows file names in the Unix locale's encoding: in one that
  # is not UTF-8 (a minimal install sets none) the tests' names that are not
  # ASCII cannot be made. C.UTF-8 is in every Debian's libc.
  export LC_ALL=C.UTF-8
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$WINEPREFIX" "$HOME" "$log_dir"
}

# Runs a command with its output in $log_dir/<name>.log; when it fails, says
# so and shows that output, then ends the script.
run_logged() {
  local name=$1
  shift
  local status=0
  "$@" >"$log_dir/$name.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    log "step '$name' failed with status $status: $*"
    log "its output ($log_dir/$name.log):"
    tail -n 60 "$log_dir/$name.log" >&2
    exit "$status"
  fi
}

# Installs what is missing and fetches CPython's Windows runtime and headers,
# a copy of the runtime in the build folder; sets setup_args (what setup
# found), host_python (whose pip downloads) and windows_python_args.
windows_fetch() {
  run_logged setup scripts/setup.sh --windows-python
  # clang, as the MSVC-mode preprocessor of tests/windows/python's check of
  # the bridge's includes.
  run_logged clang bash -c 'source scripts/apt.sh && apt_install clang'
  # What setup found: the CMake settings of CPython and pybind11 (its headers
  # serve the Windows build too), and the CPython whose pip downloads.
  setup_args=$(tail -n 1 "$log_dir/setup.log")
  host_python="$(sed -n 's/.*-DPython_ROOT_DIR=\([^ ]*\).*/\1/p' <<<"$setup_args")/bin/python3.13"
  # Wine's preloader reserves the addresses that Wine maps at fixed places
  # before anything else can take them. Without it they are left to where
  # the loader's heap lands; when that covers the shared user data, the
  # program ends at start with status 1 and, under WINEDEBUG=-all, no word.
  if [ ! -x "$wine_loader-preloader" ]; then
    log "$wine_loader-preloader is missing: install Debian's wine64-preloader package"
    exit 1
  fi
  # CPython's Windows runtime (signature checked) and headers, for the
  # bridge's Windows build; a copy of the runtime in the build folder.
  windows_python_args=$(scripts/fetch-windows-python.sh --python "$host_python" \
    --into "$build_dir/windows-python" | tail -n 1)
}

# Fetches as windows_fetch does and configures the build in $build_dir; its
# arguments go to the configure line (the last setting of a name wins).
windows_configure() {
  windows_fetch
  local pybind11_arg
  pybind11_arg=$(grep -o -- '-Dpybind11_DIR=[^ ]*' <<<"$setup_args")
  run_logged configure cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVEL_WINDOWS_TESTS_ONLY=ON -DKORVEL_BUILD_BENCHMARKS=ON "$pybind11_arg" \
    "-DKORVEL_HOST_PYTHON=$host_python" $windows_python_args "$@"
}

# Configures as windows_configure does, with its arguments, and builds.
windows_build() {
  windows_configure "$@"
  cmake --build "$build_dir" --parallel ${KORVEL_BUILD_JOBS:-}
}

# The processes of this prefix (the server and every Windows program): Wine's
# binaries with this WINEPREFIX in their environment.
prefix_pids() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    case $(readlink "/proc/$pid/exe" 2>/dev/null || true) in
      "${wine_loader%/*}"/*) ;;
      *) continue ;;
    esac
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null |
        grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
    fi
  done
}

# Each process of the prefix, how long it has run, and where its standard
# input, output and error go.
show_prefix_processes() {
  local pid fd
  for pid in $(prefix_pids); do
    [ -d "/proc/$pid" ] || continue
    printf '  %s\n' "$(ps -o pid=,etime=,args= -p "$pid" 2>/dev/null || true)"
    for fd in 0 1 2; do
      printf '      fd %s -> %s\n' "$fd" "$(readlink "/proc/$pid/fd/$fd" 2>/dev/null || echo '-')"
    done
  done
}

# The prefix's processes whose standard streams are pipes: had a test
# started them, CTest would wait on them.
pipe_holders() {
  local pid fd
  for pid in $(prefix_pids); do
    for fd in 0 1 2; do
      case $(readlink "/proc/$pid/fd/$fd" 2>/dev/null || true) in
        pipe:*) echo "$pid"; break ;;
      esac
    done
  done
}

# The wineboot processes of this prefix (the one run here and the
# wineboot --init that the session's first program starts).
wineboot_pids() {
  local pid
  for pid in $(prefix_pids); do
    case $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null || true) in
      *wineboot.exe*) echo "$pid" ;;
    esac
  done
}

server_pid=""
stop_server() {
  [ -n "$server_pid" ] || return 0
  # Ends the prefix's remaining processes (services started at boot) too.
  "$wineserver" -k >/dev/null 2>&1 || kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Starts this prefix's server, to last until stop_server. Without one, each
# program whose output goes to a pipe, as under CTest, waits seconds for a
# server to start and stop.
start_server() {
  if [ -n "$(prefix_pids)" ]; then
    log "processes of this prefix are already running; end them with"
    log "  WINEPREFIX=$WINEPREFIX $wineserver -k"
    show_prefix_processes >&2
    exit 1
  fi
  "$wineserver" -f -p >"$log_dir/server.log" 2>&1 &
  server_pid=$!
  # Clients started before the server listens would start a server of their
  # own. The socket's folder is named after the prefix's device and inode,
  # under /tmp/.wine-UID or, in some builds, a folder /tmp/wine-XXXXXX.
  local server_dir socket
  server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  while :; do
    for socket in /tmp/.wine-"$(id -u)"/"$server_dir"/socket \
                  /tmp/wine-*/"$server_dir"/socket; do
      [ -S "$socket" ] && return 0
    done
    if ! kill -0 "$server_pid" 2>/dev/null; then
      log "wineserver ended before it opened its socket ($server_dir):"
      cat "$log_dir/server.log" >&2
      exit 1
    fi
    # The server either opens its socket or ends; both are seen here.
    sleep 0.05
  done
}

# Boots the session and returns once it is ready for tests:
# - wineboot is the session's first program, so the boot's services take its
#   standard streams (a log), not a test's;
# - it runs to its end in the foreground, and so does the wineboot --init it
#   started; later programs find the boot's event set;
# - the services the boot starts are running;
# - no process of the prefix holds a pipe on its standard streams.
boot_session() {
  local others
  others=$(prefix_pids | grep -vxF "$server_pid" || true)
  if [ -n "$others" ]; then
    log "programs started before the boot:"
    show_prefix_processes >&2
    exit 1
  fi
  WINEDEBUG=-all,err+all run_logged boot "${wine[@]}" wineboot
  local pid
  for pid in $(wineboot_pids); do
    # Not a child of this shell: wait as wineserver -w would, on the pid.
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  done
  # Wine's crash handler can end a crashed program with exit code 0; with a
  # debugger that cannot be started, a crash is a failure every time.
  run_logged crash-debugger "${wine[@]}" reg add \
    'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /d no_such_debugger.exe /f
  wait_for_boot_services
  check_no_pipe_holders "after the boot"
}

# The services that Wine's boot starts on its own; services.exe starts them
# one after the other, some seconds after wineboot has ended.
boot_services=(MountMgr NDIS nsiproxy Eventlog PlugPlay)

# Returns once each boot service that this Wine has is running.
wait_for_boot_services() {
  local installed service state deadline=$((SECONDS + 120)) waited=()
  run_logged services "${wine[@]}" reg query 'HKLM\System\CurrentControlSet\Services'
  installed=$(tr -d '\r' <"$log_dir/services.log")
  for service in "${boot_services[@]}"; do
    grep -qixF "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\$service" \
      <<<"$installed" || continue
    waited+=("$service")
    while :; do
      state=$("${wine[@]}" sc query "$service" 2>&1 | tr -d '\r' || true)
      case $state in
        *RUNNING*) break ;;
      esac
      if [ "$SECONDS" -ge "$deadline" ]; then
        log "service $service is not running two minutes after the boot:"
        echo "$state" >&2
        show_prefix_processes >&2
        exit 1
      fi
    done
  done
  echo "running: ${waited[*]}" >"$log_dir/boot-services.log"
}

check_no_pipe_holders() {
  local holders
  holders=$(pipe_holders)
  [ -z "$holders" ] && return 0
  log "$1, processes of the prefix hold pipes on their standard streams:"
  show_prefix_processes >&2
  return 1
}

# Runs the suite once. On a failure it names the tests that failed or timed
# out and shows the prefix's processes as they were then.
run_suite() {
  local output="$log_dir/ctest.log" status=0
  ctest --test-dir "$build_dir" --output-on-failure --parallel "${KORVEL_TEST_JOBS:-$(nproc)}" \
    --timeout "${KORVEL_WINDOWS_TEST_TIMEOUT:-120}" 2>&1 | tee "$output" ||
    status=$?
  if [ "$status" -ne 0 ]; then
    log "CTest failed (status $status); failed and timed-out tests:"
    sed -n '/The following tests FAILED/,$p' "$output" >&2
    log "processes of the prefix now:"
    show_prefix_processes >&2
    return "$status"
  fi
  check_no_pipe_holders "after the tests"
}

main() {
  cd "$(dirname "$0")/.."
  # korvel's download cache stays the caller's, outside the clone, though
  # HOME is the build folder's from here on.
  export KORVEL_CACHE_DIR="${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}"
  windows_setup_environment
  if [ "${1:-}" = --setup-only ]; then
    windows_fetch
    return
  fi
  windows_build
  trap stop_server EXIT
  start_server
  boot_session
  run_suite
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
