#!/usr/bin/env bash
# Formats korvel's C++ sources (every tracked .cc and .h) with Debian's
# clang-format and the repository's .clang-format.
#   scripts/format.sh                rewrites the files that are not formatted
#   scripts/format.sh --check        changes nothing; lists them and fails if any
#   scripts/format.sh --setup-only   only installs what it needs
# Installs clang-format and git (which lists the sources) when they are missing
# (needs root or sudo for apt).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  --setup-only) mode=setup ;;
  *) echo "usage: scripts/format.sh [--check | --setup-only]" >&2; exit 2 ;;
esac

# shellcheck source=scripts/apt.sh
source scripts/apt.sh
apt_install_commands clang-format git
[ "$mode" = setup ] && exit 0

mapfile -t files < <(git ls-files -- '*.cc' '*.h')
if [ "${#files[@]}" -eq 0 ]; then
  echo "format.sh: no C++ sources found" >&2
  exit 1
fi

if [ "$mode" = check ]; then
  unformatted=()
  for file in "${files[@]}"; do
    if ! clang-format --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
      unformatted+=("$file")
    fi
  done
  if [ "${#unformatted[@]}" -ne 0 ]; then
    printf 'not formatted: %s\n' "${unformatted[@]}" >&2
    echo "format.sh: ${#unformatted[@]} of ${#files[@]} files need scripts/format.sh ($(clang-format --version))" >&2
    exit 1
  fi
  echo "format.sh: ${#files[@]} files formatted"
else
  clang-format --style=file -i "${files[@]}"
  echo "format.sh: formatted ${#files[@]} files"
fi
