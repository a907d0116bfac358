#!/usr/bin/env bash
# Builds the libFuzzer programs declared with tolvan_add_fuzzer (build/fuzz:
# clang-14, -fsanitize=fuzzer,address,undefined) and runs each one for the
# given number of seconds (default 60) on a temporary copy of its corpus, as
# many fuzzers at a time as there are processors. New inputs found on the way
# are not kept; a crash, leak or time-out is kept under
# build/fuzz/artifacts/<name>/ and fails the run.
#   scripts/fuzz.sh [--build-only | --no-build] [seconds]
#     --build-only  builds the programs and runs none
#     --no-build    runs the programs of an earlier --build-only
set -uo pipefail
do_build=1 do_run=1
case ${1:-} in
  --build-only) do_run=0; shift ;;
  --no-build) do_build=0; shift ;;
esac
secs=${1:-60}
if ! [[ "$secs" =~ ^[0-9]+$ ]] || [ "$secs" -lt 1 ] || [ $# -gt 1 ]; then
  echo "usage: $0 [--build-only | --no-build] [seconds per fuzzer, at least 1]" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
for tool in clang-14 clang++-14 cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz.sh: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

jobs=$(nproc)
build=build/fuzz
if [ $do_build -eq 1 ]; then
  echo "=== $build: configure"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
        -DTOLVAN_FUZZ=ON -DTOLVAN_BUILD_TESTS=OFF >/dev/null || exit 1
  echo "=== $build: build tolvan_fuzzers"
  cmake --build "$build" --target tolvan_fuzzers -- -j"$jobs" || exit 1
fi
[ $do_run -eq 1 ] || exit 0

manifest=$build/tolvan_fuzzers.txt
if [ $do_build -eq 0 ] && [ ! -f "$manifest" ]; then
  echo "fuzz.sh: $build is not built (run scripts/fuzz.sh --build-only first)" >&2
  exit 1
fi
if [ ! -s "$manifest" ]; then
  echo "fuzz.sh: no fuzzers declared"
  exit 0
fi

# One fuzzer: prints its report (all at once, so parallel runs do not mix)
# and returns non-zero when it found something.
run_one() {
  local name=$1 prog=$2 corpus=$3 work rc keep
  work=$(mktemp -d "${TMPDIR:-/tmp}/tolvan-fuzz-$name-$$.XXXXXX")
  mkdir -p "$work/corpus"
  cp -R "$corpus/." "$work/corpus/"
  # The outer time-out only guards against a fuzzer that stops answering.
  timeout -k 10 $((secs + 120)) "$prog" "$work/corpus" \
      -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$work/" >"$work/log" 2>&1 </dev/null
  rc=$?
  {
    echo "=== fuzz $name: ${secs} s"
    if [ $rc -ne 0 ]; then
      keep=$build/artifacts/$name
      mkdir -p "$keep"
      cp "$work/log" "$keep/log"
      find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
           -o -name 'oom-*' -o -name 'slow-unit-*' \) -exec cp {} "$keep/" \;
      tail -n 60 "$work/log"
      echo "fuzz $name: FAILED (status $rc); log and inputs in $keep"
    else
      grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/log" | tr '\n' ' '
      echo
      echo "fuzz $name: clean"
    fi
  } >"$work/report"
  cat "$work/report"
  rm -rf "$work"
  return $rc
}

# As many fuzzers at a time as there are processors.
status=0
running=0
while read -r name prog corpus; do
  [ -n "$name" ] || continue
  if [ $running -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$name" "$prog" "$corpus" &
  running=$((running + 1))
done <"$manifest"
while [ $running -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done

if [ $status -ne 0 ]; then
  echo "fuzz.sh: FAILED"
else
  echo "fuzz.sh: all fuzzers clean"
fi
exit $status
