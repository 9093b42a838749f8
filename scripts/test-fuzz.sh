#!/usr/bin/env bash
# Builds korvel's libFuzzer targets with clang, ASan and UBSan in build-fuzz/
# (or $KORVEL_FUZZ_BUILD_DIR) and runs each for a bounded time; fails on any
# crash, leak, undefined behaviour or broken check of a target.
#
#   codec        the standard codec on any bytes: as a message, a method call
#                and a reply envelope; what decodes must survive encoding again.
#   plugin_call  the plugin, registered through its export with the test engine,
#                on any message to its channel, with an echo script for Python:
#                exactly one reply per message, and the reply the call is owed.
#   python_call_message
#                "pythonCall" read straight from the message bytes against the
#                client wrapper's road: the same calls taken up, with the same
#                texts; the envelope written straight from a text is the codec's.
#
# Usage: scripts/test-fuzz.sh [--seconds N] [--target NAME]... [-- LIBFUZZER_ARGS]
#        scripts/test-fuzz.sh --setup-only   only installs what the build needs
#
#   --seconds N    how long each target runs (default, or $KORVEL_FUZZ_SECONDS:
#                  60 for codec and plugin_call, 30 for python_call_message,
#                  whose inputs are cheap and whose code is small)
#   --target NAME  run only this target (codec, plugin_call or
#                  python_call_message); may repeat
#   -- ARGS        passed on to every libFuzzer run, e.g. -fork=2 or -seed=1
#
# Longer runs by hand, e.g. ten minutes each, the two in parallel on two cores:
#   scripts/test-fuzz.sh --seconds 600 --target codec &
#   scripts/test-fuzz.sh --seconds 600 --target plugin_call; wait
# and with more cores for one target: scripts/test-fuzz.sh --seconds 3600 -- -fork=4
#
# Each target works on its corpus in build-fuzz/corpus/<target>/, which starts
# as a copy of the seeds in fuzz/corpus/<target>/ and keeps what runs add.
# Logs go to build-fuzz/logs/<target>.log, crashing inputs to
# build-fuzz/artifacts/<target>/; rerun one with
#   build-fuzz/fuzz/<target>_fuzzer <input>
# The seeds are written by build-fuzz/fuzz/korvel_fuzz_seeds fuzz (see
# fuzz/make_seeds.cc); this script fails when the committed ones differ.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

seconds=${KORVEL_FUZZ_SECONDS:-}
targets=()
extra=()
setup_only=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --setup-only) setup_only=1; shift ;;
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --target) targets+=("${2:?--target needs a name}"); shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "test-fuzz.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$seconds" in
  *[!0-9]*) echo "test-fuzz.sh: --seconds wants a whole number" >&2; exit 2 ;;
esac
[ "${#targets[@]}" -eq 0 ] && targets=(codec plugin_call python_call_message)
for target in "${targets[@]}"; do
  case "$target" in
    codec|plugin_call|python_call_message) ;;
    *) echo "test-fuzz.sh: no target $target (codec, plugin_call," \
            "python_call_message)" >&2; exit 2 ;;
  esac
done
# A target's time: --seconds, or its own default.
target_seconds() {
  if [ -n "$seconds" ]; then echo "$seconds"
  elif [ "$1" = python_call_message ]; then echo 30
  else echo 60
  fi
}

build_dir=${KORVEL_FUZZ_BUILD_DIR:-build-fuzz}
python_args=$(scripts/setup.sh --fuzz | tail -n 1)
[ "$setup_only" -eq 1 ] && exit 0
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVEL_FUZZ=ON -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCHMARKS=OFF \
  $python_args >/dev/null
cmake --build "$build_dir" --parallel ${KORVEL_BUILD_JOBS:-} \
  --target codec_fuzzer plugin_call_fuzzer python_call_message_fuzzer \
           korvel_fuzz_seeds

# The committed seeds are what the seed program writes.
fresh_seeds=$(mktemp -d)
trap 'rm -rf "$fresh_seeds"' EXIT
"$build_dir/fuzz/korvel_fuzz_seeds" "$fresh_seeds"
if ! diff -r "$fresh_seeds/corpus" fuzz/corpus >/dev/null ||
   ! cmp -s "$fresh_seeds/plugin_call.dict" fuzz/plugin_call.dict; then
  echo "test-fuzz.sh: fuzz/corpus or fuzz/plugin_call.dict is not what" \
       "korvel_fuzz_seeds writes; run $build_dir/fuzz/korvel_fuzz_seeds fuzz" >&2
  exit 1
fi

# Fast unwinding: the suppressions name frames of pybind11, which a leak
# found while fuzzing (the interpreter still running) never has.
export LSAN_OPTIONS="suppressions=$PWD/cmake/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# As in test-sanitizers.sh: this clang's runtime can take a dynamic TLS block
# for glibc 2.19's and crash LeakSanitizer's tracer on the range it made up.
export ASAN_OPTIONS="intercept_tls_get_addr=0"
# The plugin target's scratch folder, left behind if a run dies.
export TMPDIR="$PWD/$build_dir/tmp"
mkdir -p "$TMPDIR"

status=0
for target in "${targets[@]}"; do
  corpus="$build_dir/corpus/$target"
  artifacts="$build_dir/artifacts/$target"
  log="$build_dir/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  for seed in fuzz/corpus/"$target"/*; do
    [ -e "$corpus/${seed##*/}" ] || cp "$seed" "$corpus/"
  done
  run_seconds=$(target_seconds "$target")
  args=(-max_total_time="$run_seconds" -timeout=30 -print_final_stats=1
        -close_fd_mask=2 -artifact_prefix="$artifacts/")
  [ "$target" = codec ] || args+=(-dict=fuzz/plugin_call.dict)
  echo "fuzz: $target for ${run_seconds} s" >&2
  if "$build_dir/fuzz/${target}_fuzzer" "${args[@]}" "${extra[@]}" "$corpus" \
      >"$log" 2>&1; then
    # The last coverage line (a plain run's DONE, or fork mode's last report)
    # and the number of inputs run.
    { grep -E '^#[0-9]+(:|[[:space:]]+DONE)' "$log" | tail -n 1
      grep -E '^stat::number_of_executed_units' "$log"; } |
      sed "s/^/fuzz: $target: /" >&2 || true
  else
    status=1
    echo "fuzz: $target FAILED; the end of $log:" >&2
    tail -n 60 "$log" >&2
    ls "$artifacts" >&2
  fi
done
exit "$status"
