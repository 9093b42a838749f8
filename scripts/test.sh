#!/usr/bin/env bash
# Builds korvel and runs every test: the checks of the channel's contract and
# the package, the Linux suite through CTest, then the further suites below.
# Installs whatever a fresh machine lacks.
#
#   scripts/test.sh            every step
#   scripts/test.sh STEP...    only these steps, in the order below:
#     format         the C++ sources against .clang-format (scripts/format.sh --check)
#     contract       the Dart side and its tests against plugin/channel_names.h
#     package        pubspec.yaml, the plugin keys, the licence and the example
#     linux          build in build/ and run the CTest suite
#     windows        build for Windows and run its tests under Wine
#     windows-e2e    korvel end to end on CPython's Windows runtime, under Wine
#     sanitizers     the suite under ASan, LSan and UBSan
#     tsan           korvel's threads under ThreadSanitizer
#     fuzz           a bounded run of each fuzz target
#     fresh-machine  the README's commands in a new minimal Debian 12 root (as root)
set -euo pipefail
cd "$(dirname "$0")/.."

all_steps=(format contract package linux windows windows-e2e sanitizers tsan fuzz fresh-machine)
steps=("$@")
[ "${#steps[@]}" -eq 0 ] && steps=("${all_steps[@]}")
for wanted in "${steps[@]}"; do
  case " ${all_steps[*]} " in
    *" $wanted "*) ;;
    *) echo "test.sh: unknown step $wanted (steps: ${all_steps[*]})" >&2; exit 2 ;;
  esac
done
wants() { case " ${steps[*]} " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

step() { printf '\n== %s\n' "$*"; }

if wants format; then
  step "formatting: the C++ sources against .clang-format"
  scripts/format.sh --check
fi

if wants contract; then
  step "the channel's contract: the Dart side and its tests against plugin/channel_names.h"
  python3 scripts/check-channel-contract.py
fi

if wants package; then
  step "the package: pubspec.yaml, the plugin keys, the licence and the example"
  scripts/check-package.sh
fi

if wants linux; then
  step "build and test (Linux)"
  KORVEL_BUILD_DIR=build scripts/build.sh
  # A test that hangs fails after --timeout seconds (those that need longer set
  # their own TIMEOUT).
  ctest --test-dir build --output-on-failure --parallel "${KORVEL_TEST_JOBS:-$(nproc)}" --timeout 300
fi

if wants windows; then
  step "build for Windows and test under Wine"
  scripts/test-windows.sh
fi

if wants windows-e2e; then
  step "korvel end to end on CPython's own Windows runtime, under Wine"
  scripts/test-windows-e2e.sh
fi

if wants sanitizers; then
  step "test under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer"
  scripts/test-sanitizers.sh
fi

if wants tsan; then
  step "test korvel's threads under ThreadSanitizer"
  scripts/test-tsan.sh
fi

if wants fuzz; then
  step "fuzzing, a bounded run of each target"
  scripts/test-fuzz.sh
fi

if wants fresh-machine; then
  step "the README's commands on a new minimal Debian 12 root"
  scripts/test-fresh-machine.sh
fi
