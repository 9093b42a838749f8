# Sourced by the scripts that keep downloads and builds in korvel's cache, a
# folder outside the clone that every clone and run on the machine shares:
# ${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/korvel}.
#
#   korvel_cache_root
#       prints the cache folder
#   cache_fill ENTRY COMMAND [ARG...]
#       makes sure that the folder ENTRY (a path in the cache) is complete:
#       unless it is there already, runs COMMAND ARG... TEMP in a subshell
#       (an exit there ends only COMMAND), which fills the new, empty folder
#       TEMP beside ENTRY, and renames TEMP to ENTRY when COMMAND succeeds.
#       Returns COMMAND's status.
#
# Several runs at once and a run that was killed are safe: an entry is filled
# under a lock of its own (ENTRY.lock, flock), so a second run waits for the
# first and then finds the entry made; an entry appears only by the rename of
# a finished folder, so a half-filled one is never used; what a killed run
# left (ENTRY.partial.*) is removed by the next fill, under the lock. A
# finished entry is never changed in place: a new version is a new entry.

korvel_cache_root() {
  echo "${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}"
}

cache_fill() {
  local entry=$1
  shift
  [ -d "$entry" ] && return 0
  mkdir -p "$(dirname "$entry")"
  local status=0
  (
    # fd 9 holds the lock until this subshell ends, however it ends; COMMAND
    # does not get it, so that nothing it leaves running holds the lock.
    exec 9>"$entry.lock"
    flock 9
    [ -d "$entry" ] && exit 0
    rm -rf "$entry".partial.*
    # mkdir, not mktemp: the entry gets the modes of any folder made here.
    temp="$entry.partial.$BASHPID"
    mkdir "$temp"
    ("$@" "$temp" 9>&-) || { status=$?; rm -rf "$temp"; exit "$status"; }
    mv -T "$temp" "$entry"
  ) || status=$?
  return "$status"
}
