# Sourced by scripts/test-flutter.sh: the Debian sid root file system that
# the flutter step runs in. Dart, Flutter's framework and engine for Linux
# need sid's C and C++ libraries, so they do not install on Debian 12; a
# root made with mmdebstrap holds them, leaving the machine as it is.
#
#   flutter_root_entry          prints the cache folder of the root for
#                               today's package set (made or not)
#   flutter_root_make ENTRY     makes ENTRY, once, under its lock
#                               (cache_fill): ENTRY/root.tar, the root as
#                               mmdebstrap made it, and ENTRY/archives/, the
#                               packages apt downloaded for it
#   flutter_root_failure LOG    prints why mmdebstrap failed, read from its
#                               output in LOG
#
# The entry's name holds the hash of the package set and of how the root is
# made, so that a change of either makes a new root; the packages of an
# earlier root are handed to apt, which downloads only what is new.

# shellcheck source=scripts/apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

flutter_root_suite=sid
# What the flutter step uses: Dart and its analyzer and formatter; the
# framework's sources and flutter_test; flutter_tester; the kernel
# platforms; the frontend server and gen_snapshot; the engine's embedder
# library and header; CPython 3.13 and pybind11 for the plugin and the
# bridge; the build tools.
flutter_root_packages=(
  dart-sdk flutter flutter-test flutter-tester flutter-patched-sdk
  flutter-engine-tools libflutter-engine-embedder libflutter-engine-embedder-dev
  python3.13-dev pybind11-dev g++ cmake ninja-build
)

flutter_root_entry() {
  local recipe
  recipe=$(printf '%s\n' "$flutter_root_suite" "${flutter_root_packages[@]}" \
    "$(declare -f flutter_root_fill)" | sha256sum | cut -c1-12)
  echo "$(korvel_cache_root)/flutter/sid-root-$recipe"
}

# Fills the new folder $2 with the root: its tar and the downloaded
# packages; mmdebstrap's output goes to $1.
flutter_root_fill() {
  local log=$1 folder=$2 mirror earlier apt_options
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    echo "no Debian mirror found in this machine's apt sources, to make the $flutter_root_suite root from" >"$log"
    return 1
  fi
  mkdir -p "$folder/archives"
  # The packages of the newest earlier root, if any.
  earlier=$(find "$(dirname "$folder")" -mindepth 2 -maxdepth 2 -path '*/sid-root-*/archives' \
    -not -path "$folder/*" -printf '%T@ %p\n' 2>/dev/null | sort -rn | head -n 1 | cut -d' ' -f2-)
  [ -n "$earlier" ] && cp "$earlier"/*.deb "$folder/archives/" 2>/dev/null || true
  # The root reaches the archive as this machine does: where the machine's
  # apt accepts Release files past their validity date (a mirror frozen in
  # time), so does the root's.
  apt_options="$folder/apt-options"
  for key in Acquire::Check-Valid-Until Acquire::Check-Date; do
    apt-config dump "$key"
  done >"$apt_options"
  mmdebstrap --variant=minbase --format=tar --aptopt="$apt_options" \
    --include="$(IFS=,; echo "${flutter_root_packages[*]}")" \
    --skip=essential/unlink \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in $folder/archives /var/cache/apt/archives/" \
    --customize-hook="sync-out /var/cache/apt/archives $folder/archives" \
    "$flutter_root_suite" "$folder/root.tar" "deb $mirror $flutter_root_suite main" \
    >"$log" 2>&1 || return 1
  rm -rf "$folder/archives/partial" "$folder/archives/lock" "$apt_options"
}

flutter_root_failure() {
  local log=$1 missing
  missing=$(sed -n -e "s/^E: Unable to locate package \(.*\)/\1/p" \
    -e "s/^E: Package '\(.*\)' has no installation candidate/\1/p" "$log" | sort -u | tr '\n' ' ')
  if [ -n "$missing" ]; then
    echo "the Debian suite $flutter_root_suite no longer has the package(s) ${missing% }: they were removed or renamed; update flutter_root_packages in scripts/flutter-root.sh"
  elif grep -q "$flutter_root_suite Release' does not have a Release file\|$flutter_root_suite/.*404" "$log"; then
    echo "the Debian suite $flutter_root_suite is not at the mirror any more (its Release file is missing): the suite moved or was renamed; set flutter_root_suite in scripts/flutter-root.sh"
  elif grep -q "is expired\|is not valid yet" "$log"; then
    echo "the mirror's $flutter_root_suite Release file is out of its validity dates (a mirror frozen in time): set Acquire::Check-Valid-Until \"false\" in this machine's apt configuration, as the mirror needs"
  elif grep -q "unmet dependencies\|Unable to correct problems\|held broken packages" "$log"; then
    echo "the packages of $flutter_root_suite cannot be installed together today (a transition in the suite): try again later"
  elif grep -q "no Debian mirror found" "$log"; then
    head -n 1 "$log"
  else
    echo "mmdebstrap could not make the $flutter_root_suite root"
  fi
}

flutter_root_make() {
  local entry=$1 log
  [ -d "$entry" ] && return 0
  log="$(korvel_cache_root)/logs/flutter-root.log"
  mkdir -p "$(dirname "$log")"
  apt_install mmdebstrap || return 1
  echo "flutter: making the Debian $flutter_root_suite root in $entry (mmdebstrap's output: $log)" >&2
  if ! cache_fill "$entry" flutter_root_fill "$log"; then
    echo "flutter: the $flutter_root_suite root cannot be made: $(flutter_root_failure "$log")" >&2
    echo "flutter: the end of mmdebstrap's output (all of it in $log):" >&2
    tail -n 8 "$log" >&2
    return 1
  fi
}
