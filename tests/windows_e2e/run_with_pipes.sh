#!/usr/bin/env bash
# Runs a program (under Wine) with the null device as its standard input and
# pipes as its standard output and error, which go on to this script's, and
# ends with the program's exit status.
#
# Why: under Wine 8, CPython cannot start when a standard stream is a regular
# file (init_sys_streams fails with "[WinError 6] Invalid handle", the
# official python.exe as well), and CTest's checked runs write them to files.
# On Windows such redirections work.
set -o pipefail
exec 3>&1
{ "$@" </dev/null | cat; } 2>&1 >&3 3>&- | cat >&2 3>&-
