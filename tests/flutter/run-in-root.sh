#!/usr/bin/env bash
# The flutter step inside its Debian sid root, where scripts/test-flutter.sh
# has copied the clone to /src; builds and writes in /work only.
#
#   1. the package versions the step runs with
#   2. Dart: a package config for each Dart package, written from Debian's
#      package folders (no pub); `dart analyze --fatal-infos` with the
#      package's analysis options and `dart format --set-exit-if-changed`
#   3. the package's tests (test/) and the example's (example/test/), each
#      compiled with the frontend server and run under flutter_tester
#   4. the plugin, the bridge and the embedder backend (tests/flutter),
#      built while the Dart app and the example's integration entry point
#      are compiled to release AOT snapshots
#   5. the end-to-end runs on Flutter's engine: korvel_flutter_host with each
#      entry point of tests/flutter/app, then the example driven
#
#   KORVEL_FLUTTER_PACKAGES   the packages whose versions are printed
#   KORVEL_BUILD_JOBS         parallel build jobs
set -euo pipefail

src=/src
work=/work
logs=$work/logs
engine=/usr/lib/flutter-engine
dart_packages=/usr/share/dart/packages
export PATH=/usr/lib/dart/bin:$PATH
mkdir -p "$logs"
# What runs in the background ends with the step.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

# A part's heading, with the seconds the step has taken so far.
part() { printf '\n-- %s (%d s)\n' "$*" "$SECONDS"; }
fail() { echo "flutter: $*" >&2; exit 1; }

# Runs a command whose output goes to $logs/NAME.log; shows its end and
# fails when it fails.
quietly() {
  local name=$1
  shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    echo "flutter: $name failed; the end of its output ($logs/$name.log):" >&2
    tail -n 40 "$logs/$name.log" >&2
    return 1
  fi
}

# Waits for the background job PID, which `quietly NAME` ran.
wait_for() {
  wait "$1" || fail "$2 failed (above)"
}

part "the packages this run uses"
# shellcheck disable=SC2086
dpkg-query -W -f='  ${Package} ${Version}\n' $KORVEL_FLUTTER_PACKAGES

# The native side builds meanwhile; its output is in its log.
quietly native-build sh -c "
  cmake -S $src/tests/flutter -B $work/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build $work/build --parallel ${KORVEL_BUILD_JOBS:-$(nproc)}" &
native_build=$!

part "Dart: analyze and format"
dart_folders=(lib test example tests/flutter/app)
for package in "$src" "$src/example" "$src/tests/flutter/app"; do
  python3.13 "$src/scripts/write-dart-package-config.py" "$package" "$dart_packages"
done
(cd "$src" && dart analyze --fatal-infos "${dart_folders[@]}")
(cd "$src" && dart format --output=none --set-exit-if-changed "${dart_folders[@]}")

# Compiles the Dart program $3 of the package $2 to the kernel file $1 with
# the frontend server; the further arguments are the frontend's.
compile_kernel() {
  local dill=$1 package=$2 program=$3
  shift 3
  (cd "$package" && dartaotruntime "$engine/linux-x64/frontend_server_aot.dart.snapshot" \
    --target=flutter --packages .dart_tool/package_config.json \
    --output-dill "$dill" "$@" "$program")
}

part "flutter_tester: the package's and the example's tests"
# The framework's shaders, as `flutter test` bundles them: Material's ink
# effects load them in tests.
test_assets=$work/test-assets
mkdir -p "$test_assets/shaders"
for shader in "$dart_packages"/flutter/lib/src/*/shaders/*.frag; do
  "$engine/linux-x64/impellerc" --sksl --runtime-stage-vulkan --iplr \
    --sl="$test_assets/shaders/$(basename "$shader")" \
    --spirv="$work/$(basename "$shader").spirv" --input="$shader" --input-type=frag \
    --include="$(dirname "$shader")" --include="$engine/linux-x64/shader_lib" \
    >>"$logs/shaders.log" 2>&1 || fail "impellerc could not compile $shader ($logs/shaders.log)"
done
tests=()
compiles=()
for test_file in "$src"/test/*_test.dart "$src"/example/test/*_test.dart; do
  package=$(dirname "$(dirname "$test_file")")
  name=${test_file#"$src"/}
  name=${name%.dart}
  name=${name//\//-}
  quietly "compile-$name" compile_kernel "$work/$name.dill" "$package" "$test_file" \
    --sdk-root "$engine/linux-x64/flutter_patched_sdk/" --enable-asserts &
  compiles+=($!)
  tests+=("$name")
done
for i in "${!tests[@]}"; do
  wait_for "${compiles[$i]}" "compiling ${tests[$i]}"
done
for name in "${tests[@]}"; do
  echo "  $name:"
  FLUTTER_TEST=true timeout 300 "$engine/linux-x64/flutter_tester" --non-interactive \
    --enable-checked-mode --use-test-fonts --disable-vm-service \
    --enable-software-rendering --skia-deterministic-rendering \
    --flutter-assets-dir="$test_assets" "$work/$name.dill" 2>&1 |
    tee "$logs/test-$name.log" | sed 's/^/    /'
  # flutter_tester's status does not tell a failed test.
  tail -n 1 "$logs/test-$name.log" | grep -q 'All tests passed!' ||
    fail "$name did not pass (its output is above)"
done

part "release AOT snapshots of the test app and the example's entry point"
# Compiles the program $3 of the package $2 to the AOT ELF library $1.so.
compile_app() {
  local app=$1 package=$2 program=$3
  compile_kernel "$app.dill" "$package" "$program" \
    --sdk-root "$engine/linux-x64/flutter_patched_sdk_product/" \
    --aot --tfa -Ddart.vm.product=true &&
    "$engine/linux-x64-release/gen_snapshot" --snapshot_kind=app-aot-elf \
      --elf="$app.so" "$app.dill"
}
quietly aot-test-app compile_app "$work/test_app" "$src/tests/flutter/app" lib/main.dart &
test_app=$!
quietly aot-example compile_app "$work/example" "$src/example" \
  integration_test/drive_example.dart &
example_app=$!
wait_for "$test_app" "the test app's AOT compilation"
wait_for "$example_app" "the example's AOT compilation"
wait_for "$native_build" "the native build"
echo "  done"

part "korvel on Flutter's engine"
assets=$work/assets
mkdir -p "$assets"
folders=(
  "examples=$src/examples/algorithms" "probes=$src/tests/flutter/algorithms"
  "python=$work/build/python-runtime" "noPython=$work/build/no-python-runtime"
)
host() {
  echo "  korvel_flutter_host $*:"
  timeout 300 "$work/build/korvel_flutter_host" --assets "$assets" "$@" 2>&1 |
    tee -a "$logs/host.log" | sed 's/^/    /'
  return "${PIPESTATUS[0]}"
}
failed=()
for entrypoint in main codec frames bench shutdownDuringCall; do
  host --app "$work/test_app.so" --entrypoint "$entrypoint" "${folders[@]}" ||
    failed+=("$entrypoint")
done
host --app "$work/example.so" "algorithms=$src/example/algorithms" \
  "python=$work/build/python-runtime" || failed+=("the example driven")
[ "${#failed[@]}" -eq 0 ] || fail "failed on the engine: ${failed[*]}"
part "all passed"
