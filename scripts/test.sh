#!/usr/bin/env bash
# Builds korvel and runs every test: the Linux suite through CTest, then the
# further suites below. Installs whatever a fresh machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }

step "the channel's contract: the Dart side and its tests against plugin/channel_names.h"
python3 scripts/check-channel-contract.py

step "the package: pubspec.yaml, the plugin keys, the licence and the example"
scripts/check-package.sh

step "build and test (Linux)"
KORVEL_BUILD_DIR=build scripts/build.sh
ctest --test-dir build --output-on-failure --parallel "$(nproc)"

step "build for Windows and test under Wine"
scripts/test-windows.sh

step "test under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer"
scripts/test-sanitizers.sh

step "test korvel's threads under ThreadSanitizer"
scripts/test-tsan.sh

step "fuzzing, a bounded run of each target"
scripts/test-fuzz.sh
