#!/usr/bin/env bash
# Installs what is needed, builds the three test trees and runs their tests:
#   build/test  every test (RelWithDebInfo, -Werror)
#   build/asan  tests labelled daemon or parsers, under ASan and UBSan
#   build/tsan  tests labelled concurrency, under TSan
# and then runs every libFuzzer program for 30 s (scripts/fuzz.sh, build/fuzz).
# The whole NAT matrix (label natmatrix, about 15 minutes on 2 cores) is left
# out; --matrix runs it as well, in build/test.
set -uo pipefail
matrix=0
for a in "$@"; do
  case $a in
    --matrix) matrix=1 ;;
    *) echo "usage: scripts/test.sh [--matrix]" >&2; exit 2 ;;
  esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh || exit 1

jobs=$(nproc)
status=0
# Line tables only (-g1): back-traces and sanitizer reports keep file and line,
# and the trees build about a quarter faster than with full debug info.
lean=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
failed=()   # "tree: test" for every test that failed, printed again at the end

note_failures() {  # tree name: keep the names of the tests its last ctest run failed
  local log="build/$1/Testing/Temporary/LastTestsFailed.log" t
  [ -f "$log" ] || return 0
  while IFS= read -r t; do failed+=("build/$1: ${t#*:}"); done < "$log"
}

tree() {  # name, sanitizer, labels ('' for all; several separated by '|')
  local name=$1 san=$2 label=$3 target l skip=()
  # skip: ctest arguments that leave tests out of a tree (-E PATTERN); none now.
  target=()
  for l in ${label//|/ }; do target+=(--target "tolvan_tests_$l"); done
  [ -n "$label" ] || target=(--target tolvan_tests_all)
  echo "=== build/$name: configure"
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lean[@]}" \
        -DTOLVAN_WERROR=ON -DTOLVAN_SANITIZE="$san" >/dev/null || { failed+=("build/$name: configure"); return 1; }
  echo "=== build/$name: build ${target[*]}"
  cmake --build "build/$name" "${target[@]}" -- -j"$jobs" || { failed+=("build/$name: build"); return 1; }
  echo "=== build/$name: test ${label:-(all)}"
  if [ -n "$label" ]; then
    ctest --test-dir "build/$name" -j"$jobs" --output-on-failure --no-tests=error -L "^(${label})\$" \
          -LE '^natmatrix$' "${skip[@]}" || { note_failures "$name"; return 1; }
  else
    # The full tree also builds everything else (libraries, benchmarks, deliverables).
    cmake --build "build/$name" -- -j"$jobs" || { failed+=("build/$name: build"); return 1; }
    ctest --test-dir "build/$name" -j"$jobs" --output-on-failure --no-tests=error -LE '^natmatrix$' \
      || { note_failures "$name"; return 1; }
  fi
}

summary=()  # one line per stage, printed again at the end
stage() {  # label, command...: runs the command and records how it ended
  local label=$1 t0=$SECONDS
  shift
  if "$@"; then summary+=("$label: passed ($((SECONDS - t0)) s)")
  else summary+=("$label: FAILED ($((SECONDS - t0)) s)"); status=1; fi
}

stage build/test tree test "" ""
stage build/asan tree asan address "daemon|parsers"
stage build/tsan tree tsan thread concurrency
stage fuzzers ./scripts/fuzz.sh 30
if [ $matrix -eq 1 ]; then
  echo "=== build/test: the NAT matrix"
  ctest --test-dir build/test -j"$jobs" --output-on-failure --no-tests=error -L '^natmatrix$' \
    || { note_failures test; status=1; }
fi

for l in "${summary[@]}"; do echo "test.sh: $l"; done
if [ $status -ne 0 ]; then
  for t in "${failed[@]}"; do echo "test.sh: failed: $t"; done
  echo "test.sh: FAILED"
else
  echo "test.sh: all trees passed"
fi
exit $status
