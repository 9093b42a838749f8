# Sourced by the scripts that need Debian packages. Installs from the machine's
# own apt sources, which nothing here changes, and fetches source packages
# through an apt state of korvel's own. What apt prints goes to a log file,
# shown (its end) and named when apt fails.
#
#   apt_install PACKAGE...     installs those that dpkg does not report installed
#   apt_install_commands COMMAND...
#                              installs the packages of the same names for those
#                              commands that are not on the PATH
#   apt_source_download SUITE PACKAGE FOLDER
#                              downloads the source package PACKAGE of the Debian
#                              suite SUITE into FOLDER, from the mirror the
#                              machine's apt uses, without adding that suite to
#                              the machine's sources
#
# Needs root or sudo for apt_install (DEBIAN_FRONTEND is passed through sudo's
# cleaned environment, so nothing asks); apt_source_download runs as the caller.

# shellcheck source=scripts/cache.sh
source "$(dirname "${BASH_SOURCE[0]}")/cache.sh"
# shellcheck source=scripts/debian-mirror.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian-mirror.sh"

apt_sudo=()
if [ "$(id -u)" -ne 0 ]; then apt_sudo=(sudo); fi
apt_log="$(korvel_cache_root)/logs/apt.log"
apt_updated=0

# Runs a command with its output appended to $apt_log, whole and under a
# lock, so that runs at once do not mix their lines there; when it fails,
# shows the end of that output and names the log.
run_apt_logged() {
  local output status=0
  output=$(mktemp)
  "$@" >"$output" 2>&1 || status=$?
  mkdir -p "$(dirname "$apt_log")"
  {
    flock 8
    printf '\n== %s %s (status %s)\n' "$(date -u +%FT%TZ)" "$*" "$status"
    cat "$output"
  } 8>>"$apt_log" >>"$apt_log"
  if [ "$status" -ne 0 ]; then
    echo "$* failed; the end of its output (all of it in $apt_log):" >&2
    tail -n 15 "$output" >&2
  fi
  rm -f "$output"
  return "$status"
}

apt_get_logged() {
  run_apt_logged "${apt_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"
}

apt_install() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "installing ${missing[*]} (apt's output: $apt_log)" >&2
  if [ "$apt_updated" -eq 0 ]; then
    apt_get_logged update || return 1
    apt_updated=1
  fi
  apt_get_logged install -y --no-install-recommends "${missing[@]}"
}

apt_install_commands() {
  local missing=() command
  for command in "$@"; do
    command -v "$command" >/dev/null || missing+=("$command")
  done
  [ "${#missing[@]}" -eq 0 ] || apt_install "${missing[@]}"
}

apt_source_download() {
  local suite=$1 package=$2 folder=$3 mirror state
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    echo "no Debian mirror found in this machine's apt sources, to fetch the source package $package from" >&2
    return 1
  fi
  state=$(mktemp -d)
  # Only deb-src of one suite: the machine's own sources and lists stay as
  # they are. Its other settings (a proxy, Check-Valid-Until for a mirror
  # frozen in time) apply here too.
  mkdir -p "$state/lists/partial" "$state/cache" "$state/parts"
  cat >"$state/parts/source.sources" <<SOURCES
Types: deb-src
URIs: $mirror
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  cat >"$state/apt.conf" <<CONF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$state/parts";
Dir::State::Lists "$state/lists";
Dir::Cache "$state/cache";
// The private state is the caller's own; apt's download user cannot read it.
APT::Sandbox::User "$(id -un)";
CONF
  local status=0
  mkdir -p "$folder"
  { run_apt_logged env APT_CONFIG="$state/apt.conf" apt-get update &&
    (cd "$folder" && run_apt_logged env APT_CONFIG="$state/apt.conf" \
      apt-get source --download-only "$package/$suite"); } || status=$?
  rm -rf "$state"
  return "$status"
}

# Prints the folder in korvel's cache that holds the source package PACKAGE of
# SUITE, downloading it the first time.
cached_source_package() {
  local suite=$1 package=$2
  local entry
  entry="$(korvel_cache_root)/sources/$package-$suite"
  cache_fill "$entry" apt_source_download "$suite" "$package" || return 1
  echo "$entry"
}
