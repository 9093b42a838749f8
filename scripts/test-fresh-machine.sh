#!/usr/bin/env bash
# Runs the README's two commands on a Debian 12 machine with nothing preinstalled:
# makes a minimal Debian 12 root file system (mmdebstrap's minbase: apt and the
# essential packages, no compiler, no Python), copies this clone's files into it and
# runs, as root with a clean environment, `scripts/run-example.sh` and the Linux step
# of the tests (`scripts/test.sh linux`) inside it.
#
# Caches, outside the clone, in ${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/korvel}/fresh-machine:
#   debian12-minbase.tar   the minimal root as mmdebstrap made it; each run unpacks a
#                          fresh copy, so every run starts from a machine without
#                          korvel's dependencies
#   apt-archives/          the packages apt downloaded (installing them is still done)
#   korvel-cache/          the root's own korvel cache folder, which keeps the CPython
#                          that setup.sh builds there
# Without the caches (a new machine) the run makes all of it; see doc/building.md for
# how long the first and a later run take. Needs root (chroot and mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
clone=$PWD

log() { echo "fresh-machine: $*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=KORVEL_CACHE_DIR,XDG_CACHE_HOME "$0" "$@"
fi

cache="${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}/fresh-machine"
rootfs_tar="$cache/debian12-minbase.tar"
root="$cache/root"
mkdir -p "$cache/apt-archives" "$cache/korvel-cache"

source scripts/apt.sh
mirror=$(debian_mirror)
if [ -z "$mirror" ]; then
  log "no Debian mirror found in this machine's apt sources"
  exit 1
fi

apt_install mmdebstrap

start=$(date +%s)
if [ ! -f "$rootfs_tar" ]; then
  log "making a minimal Debian 12 root file system"
  mmdebstrap --variant=minbase --format=tar --quiet bookworm "$rootfs_tar.partial" \
    "deb $mirror bookworm main" "deb $mirror bookworm-updates main"
  mv "$rootfs_tar.partial" "$rootfs_tar"
fi

# Removes the root unpacked by a run; never while something is mounted in it.
remove_root() {
  if grep -qF " $root/" /proc/mounts; then
    log "$root still has mounts; not removing it"
    return 1
  fi
  rm -rf "$root"
}

remove_root
mkdir -p "$root"
tar -xf "$rootfs_tar" -C "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The root reaches the archive as this machine does: where this machine's apt
# accepts Release files past their validity date (a mirror frozen in time), so does
# the root's.
for key in Acquire::Check-Valid-Until Acquire::Check-Date; do
  apt-config dump "$key"
done >"$root/etc/apt/apt.conf.d/90korvel-host-settings"

# The home of root inside the new root, where setup keeps its caches.
home_inside=/root

# And it reaches other hosts as this machine does: the proxy and certificate
# settings of this environment and pip's system-wide configuration go in, with the
# certificate files they name (a machine whose network inspects TLS trusts its own
# authority there).
root_env=(HOME="$home_inside" PATH=/usr/sbin:/usr/bin:/sbin:/bin)
copy_into_root() {
  if [ -e "$1" ] && [ ! -e "$root$1" ]; then
    mkdir -p "$root$(dirname "$1")"
    cp -rL "$1" "$root$1"
  fi
}
for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY \
    SSL_CERT_FILE SSL_CERT_DIR REQUESTS_CA_BUNDLE CURL_CA_BUNDLE PIP_CERT PIP_INDEX_URL \
    PIP_EXTRA_INDEX_URL PIP_TRUSTED_HOST PIP_FIND_LINKS PIP_DEFAULT_TIMEOUT; do
  value=${!name:-}
  [ -n "$value" ] || continue
  root_env+=("$name=$value")
  case "$value" in /*) copy_into_root "$value" ;; esac
done
if [ -f /etc/pip.conf ]; then
  copy_into_root /etc/pip.conf
  while read -r cert; do
    case "$cert" in /*) copy_into_root "$cert" ;; esac
  done < <(sed -n 's/^[[:space:]]*cert[[:space:]]*=[[:space:]]*//p' /etc/pip.conf)
fi

mkdir -p "$root/src"
git -C "$clone" ls-files -z --cached --others --exclude-standard |
  (cd "$clone" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
  tar -C "$clone" --null -T - -cf - | tar -xf - -C "$root/src"

mkdir -p "$root$home_inside/.cache/korvel"
log "running the README's commands inside it"
status=0
unshare --mount --fork sh -eu -c '
  root=$1 cache=$2 home=$3
  shift 3
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
  mount --bind "$cache/korvel-cache" "$root$home/.cache/korvel"
  exec chroot "$root" /usr/bin/env -i "$@" \
    /bin/bash -euc "cd /src && scripts/run-example.sh && scripts/test.sh linux"
' sh "$root" "$cache" "$home_inside" "${root_env[@]}" || status=$?
log "finished in $(($(date +%s) - start)) s with status $status"
remove_root
exit "$status"
