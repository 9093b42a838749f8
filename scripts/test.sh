#!/usr/bin/env bash
# Builds korvel and runs every test: the checks of the channel's contract and
# the package, the Linux suite through CTest, then the further suites below.
# Installs whatever a fresh machine lacks. Says how long each step took.
#
#   scripts/test.sh                       every step but fresh-machine-full
#   scripts/test.sh STEP...               only these steps, in the order below
#   scripts/test.sh --setup-only [STEP...]
#                                         only what the steps need: each installs,
#                                         fetches and builds its dependencies, and
#                                         stops before its build and its tests
#   scripts/test.sh --list                the steps of the test command, one a line
#
#     format         the C++ sources against .clang-format (scripts/format.sh --check)
#     contract       the Dart side and its tests against plugin/channel_names.h
#     package        pubspec.yaml, the plugin keys, the licence and the example
#     linux          build in build/ and run the CTest suite
#     windows        build for Windows and run its tests under Wine
#     windows-e2e    korvel end to end on CPython's Windows runtime, under Wine
#     flutter        the Dart side and the plugin on Flutter's real engine, in a Debian sid root
#     sanitizers     the suite under ASan, LSan and UBSan
#     tsan           korvel's threads under ThreadSanitizer
#     fuzz           a bounded run of each fuzz target
#     fresh-machine  the README's first command and the steps whose setup differs
#                    in a new minimal Debian 12 root, the others' setup (as root)
#     fresh-machine-full
#                    the whole test command there as root, and the README's two
#                    commands as a user with sudo, twice (not in the test command)
#
# KORVEL_BUILD_JOBS and KORVEL_TEST_JOBS bound the parallel build jobs and tests.
set -euo pipefail
cd "$(dirname "$0")/.."

all_steps=(format contract package linux windows windows-e2e flutter sanitizers tsan fuzz
  fresh-machine fresh-machine-full)
# Long, and a test of the test command itself: run by name only.
by_name_only=(fresh-machine-full)

setup_only=0
case "${1:-}" in
  --setup-only) setup_only=1; shift ;;
  --list)
    for step in "${all_steps[@]}"; do
      case " ${by_name_only[*]} " in *" $step "*) ;; *) echo "$step" ;; esac
    done
    exit 0
    ;;
esac
steps=("$@")
[ "${#steps[@]}" -eq 0 ] && mapfile -t steps < <("$0" --list)
for wanted in "${steps[@]}"; do
  case " ${all_steps[*]} " in
    *" $wanted "*) ;;
    *) echo "test.sh: unknown step $wanted (steps: ${all_steps[*]})" >&2; exit 2 ;;
  esac
done
wants() { case " ${steps[*]} " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

# Passed on to the steps' scripts.
setup_flag=()
mode_note=""
if [ "$setup_only" -eq 1 ]; then
  setup_flag=(--setup-only)
  mode_note=" (--setup-only)"
fi
# shellcheck source=scripts/apt.sh
source scripts/apt.sh

# Each step: its title, then what it runs (with --setup-only: what it needs).
step_format() {
  echo "the C++ sources against .clang-format"
  if [ "$setup_only" -eq 1 ]; then scripts/format.sh --setup-only; else scripts/format.sh --check; fi
}
step_contract() {
  echo "the Dart side and its tests against plugin/channel_names.h"
  apt_install_commands python3
  [ "$setup_only" -eq 1 ] && return
  python3 scripts/check-channel-contract.py
  python3 scripts/check-docs.py  # the documents' links and the README's code names
}
step_package() {
  echo "pubspec.yaml, the plugin keys, the licence and the example"
  apt_install_commands python3 git
  [ "$setup_only" -eq 1 ] || scripts/check-package.sh
}
step_linux() {
  echo "build in build/ and run the CTest suite"
  if [ "$setup_only" -eq 1 ]; then
    scripts/setup.sh >/dev/null
    return
  fi
  KORVEL_BUILD_DIR=build scripts/build.sh
  # A test that hangs fails after --timeout seconds (those that need longer set
  # their own TIMEOUT).
  ctest --test-dir build --output-on-failure --parallel "${KORVEL_TEST_JOBS:-$(nproc)}" --timeout 300
}
step_windows() {
  echo "build for Windows and run its tests under Wine"
  scripts/test-windows.sh "${setup_flag[@]}"
}
step_windows-e2e() {
  echo "korvel end to end on CPython's own Windows runtime, under Wine"
  scripts/test-windows-e2e.sh "${setup_flag[@]}"
}
step_flutter() {
  echo "the Dart side and the plugin on Flutter's real engine, in a Debian sid root"
  scripts/test-flutter.sh "${setup_flag[@]}"
}
step_sanitizers() {
  echo "test under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer"
  scripts/test-sanitizers.sh "${setup_flag[@]}"
}
step_tsan() {
  echo "test korvel's threads under ThreadSanitizer"
  scripts/test-tsan.sh "${setup_flag[@]}"
}
step_fuzz() {
  echo "a bounded run of each fuzz target"
  scripts/test-fuzz.sh "${setup_flag[@]}"
}
step_fresh-machine() {
  echo "the README's first command and the steps' setup in a new minimal Debian 12 root"
  scripts/test-fresh-machine.sh "${setup_flag[@]}"
}
step_fresh-machine-full() {
  echo "the whole test command and the README's commands as a sudo user in a new Debian 12 root"
  scripts/test-fresh-machine.sh --full "${setup_flag[@]}"
}

times=()
current=""
report_times() {
  local status=$?
  [ -n "$current" ] && times+=("$current: $((SECONDS - started)) s, failed")
  if [ "${#times[@]}" -gt 0 ]; then
    printf '\n== step times%s\n' "$mode_note"
    printf '   %s\n' "${times[@]}"
  fi
  return "$status"
}
trap report_times EXIT
for step in "${all_steps[@]}"; do
  wants "$step" || continue
  current=$step
  started=$SECONDS
  printf '\n== %s%s: ' "$step" "$mode_note"
  "step_$step"
  times+=("$step: $((SECONDS - started)) s")
  current=""
done
