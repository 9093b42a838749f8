#!/usr/bin/env bash
# Runs the README's commands on a Debian 12 machine with nothing of korvel's
# preinstalled: a minimal Debian 12 root file system (mmdebstrap's minbase: apt
# and the essential packages, no compiler, no Python; with git, which made the
# clone, and ca-certificates) set up as this machine is for its network (the
# same /etc/apt, the local certificate authorities, the proxy and pip
# settings), with a copy of this clone in it.
#
#   scripts/test-fresh-machine.sh              as root there: scripts/run-example.sh,
#                                              then scripts/test.sh with the steps
#                                              whose setup differs (RUN_STEPS below),
#                                              then scripts/test.sh --setup-only for
#                                              every other step of the test command
#   scripts/test-fresh-machine.sh --full       the whole test command there as root,
#                                              and the README's two commands as a user
#                                              with sudo in a root of their own: each
#                                              twice, the second time with the caches
#                                              the first filled
#   scripts/test-fresh-machine.sh --full --only-sudo-user
#                                              of --full only the sudo user's runs
#   scripts/test-fresh-machine.sh --setup-only only makes the root file system's tar
#
# After each run the root's /etc/apt must be byte for byte this machine's:
# setup changes no apt source. Each run has a root of its own, removed at its
# end; runs at once do not touch each other's, and the next run removes what a
# killed run left.
#
# Caches, outside the clone, in korvel's cache (scripts/cache.sh), fresh-machine/:
#   debian12-minbase-*/root.tar  the root as mmdebstrap made it; each run unpacks a
#                                fresh copy
#   korvel-cache/                the roots' korvel cache (the default run's only:
#                                --full starts from an empty one), which keeps the
#                                CPython that setup.sh builds there; safe with runs
#                                at once as every korvel cache is
# Packages are downloaded anew by each root: this machine's apt configuration,
# which the root has, may delete them after each install (a container's
# docker-clean), and two roots cannot share apt's download folder at once.
# Needs root (chroot and mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
clone=$PWD

log() { echo "fresh-machine: $*" >&2; }
# The times of the run's phases, as they end.
phase_times=()
# Ends the run, with the times of the phases so far.
fail() {
  log "$*"
  report_times
  exit 1
}
report_times() {
  [ "${#phase_times[@]}" -gt 0 ] || return 0
  log "times:"
  printf '  %s\n' "${phase_times[@]}" >&2
}

full=0
setup_only=0
only_sudo_user=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    --only-sudo-user) only_sudo_user=1 ;;
    --setup-only) setup_only=1 ;;
    *) echo "test-fresh-machine.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=KORVEL_CACHE_DIR,XDG_CACHE_HOME,KORVEL_BUILD_JOBS,KORVEL_TEST_JOBS \
    "$0" "$@"
fi

# shellcheck source=scripts/apt.sh
source scripts/apt.sh
cache="$(korvel_cache_root)/fresh-machine"
mkdir -p "$cache/roots" "$cache/korvel-cache"
logs="$(korvel_cache_root)/logs"
mkdir -p "$logs"

# The steps run whole in the default run: those whose setup differs from the
# README's first command's. Every other step of the test command (but the
# fresh-machine ones) only has its setup run.
readonly run_steps=(format contract package linux windows windows-e2e)

mirror=$(debian_mirror)
[ -n "$mirror" ] || fail "no Debian mirror found in this machine's apt sources"
apt_install mmdebstrap

# Runs a phase of the run, timed: a title, then the command; a failure ends
# the script (the phase's commands run with errexit on).
phase() {
  local title=$1 started
  shift
  started=$(date +%s)
  log "$title"
  "$@"
  phase_times+=("$title: $(($(date +%s) - started)) s")
}

# The root file system as mmdebstrap makes it, in the cache entry $1 (for
# cache_fill). It reaches the mirror as this machine's apt does: where that
# accepts Release files past their validity date (a mirror frozen in time),
# so does mmdebstrap.
readonly base_packages=ca-certificates,git
make_root_tar() {
  local target=$1 options=() setting
  while read -r setting; do
    [ -n "$setting" ] && options+=("--aptopt=$setting")
  done < <(apt-config dump Acquire::Check-Valid-Until Acquire::Check-Date)
  if ! mmdebstrap --variant=minbase --include="$base_packages" --format=tar "${options[@]}" \
      bookworm "$target/root.tar" "deb $mirror bookworm main" \
      "deb $mirror bookworm-updates main" >"$logs/mmdebstrap.log" 2>&1; then
    tail -n 20 "$logs/mmdebstrap.log" >&2
    log "mmdebstrap failed; above is the end of $logs/mmdebstrap.log"
    return 1
  fi
}
rootfs="$cache/debian12-minbase-$(printf '%s %s' "$mirror" "$base_packages" | sha256sum | cut -c1-12)"
phase "the minimal Debian 12 root file system (once per machine, then cached)" \
  cache_fill "$rootfs" make_root_tar
[ "$setup_only" -eq 1 ] && exit 0

# Runs' folders, one a run: the root (root/) and the logs of its making,
# each folder with a lock that its run holds (fd 7); a folder whose lock is
# free belongs to a run that ended or was killed.
run_dir=""
take_run_dir() {
  local lock
  # The removal of others' folders and the taking of a new one are one step.
  exec 6>"$cache/roots/.lock"
  flock 6
  for lock in "$cache"/roots/run.*.lock; do
    [ -e "$lock" ] || continue
    if (exec 5>>"$lock" && flock -n 5); then
      remove_run_dir "${lock%.lock}"
    fi
  done
  lock=$(mktemp "$cache/roots/run.XXXXXX.lock")
  exec 7>>"$lock"
  flock 7
  run_dir=${lock%.lock}
  mkdir "$run_dir"
  exec 6>&-
  root=$run_dir/root
  mkdir "$root"
}
# Removes a run's folder and its lock; never while something is mounted in
# its root (the mounts are the run's namespace's, gone with it).
remove_run_dir() {
  if grep -qF " $1/" /proc/mounts; then
    log "$1 still has mounts; not removing it"
    return 1
  fi
  rm -rf "$1" && rm -f "$1.lock"
}
release_run_dir() {
  [ -n "$run_dir" ] || return 0
  remove_run_dir "$run_dir" || true
  exec 7>&-
  run_dir=""
}
trap release_run_dir EXIT

# The files of /etc/apt under the root $1 ("" for this machine's), their
# kinds, modes, link targets and contents.
apt_manifest() {
  (cd "$1/etc/apt" && find . -printf '%y %m %p %l\n' | sort &&
    find . -type f -print0 | sort -z | xargs -0r sha256sum)
}
# This machine's, to hold it to at the end: the runs read it, never change it.
host_apt_before=$(apt_manifest "")
check_host_apt_unchanged() {
  if ! apt_manifest "" | cmp -s - <(printf '%s\n' "$host_apt_before"); then
    apt_manifest "" | diff <(printf '%s\n' "$host_apt_before") - >&2 || true
    fail "this machine's /etc/apt changed during the run (above: before and after)"
  fi
}

# What the root's commands get of this environment: the proxy and certificate
# settings and the job limits, nothing else.
root_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
passed_names=(http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY SSL_CERT_FILE
  SSL_CERT_DIR REQUESTS_CA_BUNDLE CURL_CA_BUNDLE PIP_CERT PIP_INDEX_URL PIP_EXTRA_INDEX_URL
  PIP_TRUSTED_HOST PIP_FIND_LINKS PIP_DEFAULT_TIMEOUT KORVEL_BUILD_JOBS KORVEL_TEST_JOBS)
for name in "${passed_names[@]}"; do
  [ -n "${!name:-}" ] && root_env+=("$name=${!name}")
done

# Runs a command in the root, in a mount namespace of its own: the root's own
# /proc and this machine's /dev; with a fourth argument, korvel's cache of the
# default runs at that home's .cache/korvel.
in_root() {
  local root=$1 user=$2 home=$3 cache_home=$4
  shift 4
  unshare --mount --fork sh -eu -c '
    root=$1 user=$2 cache=$3 cache_home=$4
    shift 4
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    if [ -n "$cache_home" ]; then
      mkdir -p "$root$cache_home/.cache/korvel"
      mount --bind "$cache" "$root$cache_home/.cache/korvel"
    fi
    exec chroot --userspec="$user:$user" "$root" "$@"
  ' sh "$root" "$user" "$cache/korvel-cache" "$cache_home" \
    /usr/bin/env -i HOME="$home" USER="$user" LOGNAME="$user" "${root_env[@]}" "$@"
}

# Unpacks a fresh root and sets it up as this machine is for its network,
# for the user $1 (root, or a user made here with sudo that asks no
# password), with a copy of the clone in src/ of that user's home folder as
# the root's passwd gives it. Sets root.
prepare_root() {
  local user=$1 src
  take_run_dir
  tar -xf "$rootfs/root.tar" -C "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The same apt configuration, file for file.
  rm -rf "$root/etc/apt"
  cp -a /etc/apt "$root/etc/apt"
  apt_manifest "$root" >"$run_dir/apt-before"
  # The local certificate authorities, where update-ca-certificates takes
  # them from, and a run of it as a machine's administrator does after adding
  # them (--fresh: from scratch, as a later (re)install of ca-certificates
  # does).
  if [ -d /usr/local/share/ca-certificates ]; then
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  run_logged_in_root "$root" update-ca-certificates --fresh
  # Files that the settings passed in name (pip's configuration, a bundle
  # elsewhere than the root's own), and pip's system-wide configuration.
  local name value
  for name in "${passed_names[@]}"; do
    value=${!name:-}
    case "$value" in /*) copy_into_root "$value" ;; esac
  done
  if [ -f /etc/pip.conf ]; then
    copy_into_root /etc/pip.conf
    while read -r value; do
      case "$value" in /*) copy_into_root "$value" ;; esac
    done < <(sed -n 's/^[[:space:]]*cert[[:space:]]*=[[:space:]]*//p' /etc/pip.conf)
  fi
  if [ "$user" != root ]; then
    run_logged_in_root "$root" \
      sh -c "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y -q sudo passwd &&
        useradd --create-home --shell /bin/bash $user &&
        echo '$user ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/$user && chmod 0440 /etc/sudoers.d/$user"
  fi
  src="$(home_in_root "$user")/src"
  # The clone's files, as git lists them (uncommitted changes included), with
  # an index of its own for the steps that ask git for the sources.
  mkdir -p "$root$src"
  git -C "$clone" ls-files -z --cached --others --exclude-standard |
    (cd "$clone" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$clone" --null -T - -cf - | tar -xf - -C "$root$src"
  git -C "$root$src" init --quiet && git -C "$root$src" add --all
  # By the ids the root gives the user: this machine may have no such user.
  if [ "$user" != root ]; then
    chown -R "$(awk -F: -v name="$user" '$1 == name { print $3 ":" $4 }' "$root/etc/passwd")" \
      "$root$src"
  fi
}
# The home folder the root's own passwd gives USER.
home_in_root() {
  awk -F: -v name="$1" '$1 == name { print $6 }' "$root/etc/passwd"
}
copy_into_root() {
  if [ -e "$1" ] && [ ! -e "$root$1" ]; then
    mkdir -p "$root$(dirname "$1")"
    cp -rL "$1" "$root$1"
  fi
}
# Runs a command as root in the root with its output in the run's log,
# shown when it fails.
run_logged_in_root() {
  local root=$1
  shift
  in_root "$root" root "$(home_in_root root)" "" "$@" >>"$run_dir/prepare.log" 2>&1 ||
    { tail -n 20 "$run_dir/prepare.log" >&2; fail "$* failed in the root"; }
}

# The root's /etc/apt is as it was, byte for byte.
check_apt_unchanged() {
  if ! apt_manifest "$root" | cmp -s - "$run_dir/apt-before"; then
    apt_manifest "$root" | diff "$run_dir/apt-before" - >&2 || true
    fail "the root's /etc/apt changed in the run (above: before and after)"
  fi
  log "the root's /etc/apt is byte for byte as it was"
}

# The steps of the test command that run inside a root: all but these.
mapfile -t test_steps < <(scripts/test.sh --list | grep -vxE 'fresh-machine(-full)?')
setup_steps=()
for step in "${test_steps[@]}"; do
  case " ${run_steps[*]} " in *" $step "*) ;; *) setup_steps+=("$step") ;; esac
done

# Runs commands in the root as a user, timed; a failure is kept in status.
status=0
run_in() {
  local user=$1 home=$2 cache_home=$3 title=$4 commands=$5 started run_status=0 note=""
  started=$(date +%s)
  log "$title"
  in_root "$root" "$user" "$home" "$cache_home" /bin/bash -euc "cd ~/src && $commands" ||
    run_status=$?
  [ "$run_status" -eq 0 ] || { note=", failed (status $run_status)"; status=$run_status; }
  phase_times+=("$title: $(($(date +%s) - started)) s$note")
}

if [ "$full" -eq 0 ]; then
  phase "a fresh root" prepare_root root
  root_home=$(home_in_root root)
  for commands in scripts/run-example.sh "scripts/test.sh ${run_steps[*]}" \
      "scripts/test.sh --setup-only ${setup_steps[*]}"; do
    [ "$status" -eq 0 ] || break
    run_in root "$root_home" "$root_home" "$commands" "$commands"
  done
  if [ "$status" -eq 0 ]; then check_apt_unchanged; fi
else
  sudo_user=newcomer
  users=(root "$sudo_user")
  [ "$only_sudo_user" -eq 0 ] || users=("$sudo_user")
  for who in "${users[@]}"; do
    phase "a fresh root for $who" prepare_root "$who"
    home=$(home_in_root "$who")
    commands="scripts/run-example.sh && scripts/test.sh ${test_steps[*]}"
    for run in first second; do
      [ "$status" -eq 0 ] || break
      run_in "$who" "$home" "" \
        "the $run run as $who: scripts/run-example.sh, scripts/test.sh ${test_steps[*]}" "$commands"
    done
    if [ "$status" -eq 0 ]; then check_apt_unchanged; fi
    release_run_dir
    [ "$status" -eq 0 ] || break
  done
fi

check_host_apt_unchanged
report_times
log "finished with status $status"
exit "$status"
