#!/usr/bin/env bash
# Installs what is needed, builds the three test trees and runs their tests:
#   build/test  every test (RelWithDebInfo, -Werror), the whole NAT matrix too,
#               but for the daemon's NAT-lab programs
#   build/asan  tests labelled daemon or parsers, under ASan and UBSan: the
#               daemon's NAT-lab programs run here only
#   build/tsan  tests labelled concurrency, under TSan
# and then runs every libFuzzer program for 15 s (scripts/fuzz.sh, build/fuzz).
#
# The daemon's NAT-lab programs (labels daemon and natlab) build namespaces,
# NATs and servers for each case and move megabytes through the tunnels: the
# most processor time of all tests. They run once, under the sanitizers, where
# a fault in the daemon's paths shows most; the shipped build's own runs
# through NATs are the NAT matrix, the soak runs and the demos in build/test.
#
# The order, chosen for a small machine: build/test is built first, with every
# processor. Its tests mostly wait (for playback, timers, peers in network
# namespaces), so while they run, the sanitizer and fuzzing trees are built
# beside them at the lowest priority (nice 19): a test that wants a processor
# still gets it. Each sanitizer tree's tests start once build/test's tests
# are done and that tree is built; the trees still building go on beside them,
# as before. While the run waits for a build, the side builds have normal
# priority: on a machine busy with other work a nice-19 build would get almost
# no processor. Then the fuzzers run. Every test must pass on a busy machine
# anyway, so the builds beside them change no verdict.
#
#   scripts/test.sh [--quick]
#     --quick  leaves the NAT matrix rows of the label natmatrix out, for a
#              developer's own loop.
set -uo pipefail
quick=0
for a in "$@"; do
  case $a in
    --quick) quick=1 ;;
    --matrix) ;;  # the matrix is part of every full run now
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
  esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh || exit 1
# A version manager's python3 (pyenv's shim) is a shell script that costs
# about half a second of processor time per start, and the tests start the
# interpreter hundreds of times (test servers, comparisons, #! scripts). The
# interpreter the shim would choose goes first on the PATH instead.
if py=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) && [ -x "$py" ]; then
  PATH="$(dirname "$py"):$PATH"
  export PATH
fi

jobs=$(nproc)
status=0
# Line tables only (-g1): back-traces and sanitizer reports keep file and line,
# and the trees build about a quarter faster than with full debug info.
lean=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
# The sanitizer trees at -O1, as the sanitizers' own guides suggest: they
# compile about a third faster, and their reports stay as precise.
# The test programs' own sources are compiled with less: at -O0, without debug
# information in build/test. GoogleTest's macros expand to much code that
# optimisation only slows down (-O0 compiles them about a sixth faster than
# -O1); the product code they test keeps the tree's flags.
lean_san=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
failed=()   # "tree: test" for every test that failed, printed again at the end
summary=()  # one line per stage, printed again at the end
side=$(mktemp -d "${TMPDIR:-/tmp}/tolvan-test-XXXXXX")
trap 'rm -rf "$side"' EXIT

note_failures() {  # tree name: keep the names and the output ends of the tests its last ctest run failed
  local dir="build/$1/Testing/Temporary" t name
  [ -f "$dir/LastTestsFailed.log" ] || return 0
  while IFS= read -r t; do
    name=${t#*:}
    failed+=("build/$1: $name")
    # The run's own output scrolls far above the summary; the end of each
    # failure's output is printed again beside it.
    {
      echo "=== build/$1: $name: the end of its output"
      awk -v want="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); inside = ($0 == want); next }
        inside && /^<end of output>$/ { inside = 0 }
        inside' "$dir/LastTest.log" | tail -n 40
    } >>"$side/failed-output"
  done < "$dir/LastTestsFailed.log"
}

# Targets of a tree: the label groups it runs ('' for every target).
targets_of() {  # labels ('' for all; several separated by '|')
  local l out=()
  for l in ${1//|/ }; do out+=(--target "tolvan_tests_$l"); done
  echo "${out[@]}"
}

build_tree() {  # name, sanitizer, labels
  local name=$1 san=$2 label=$3 target
  local flags=("${lean[@]}" -DTOLVAN_TEST_FLAGS="-O0 -g0" -DTOLVAN_NATLAB_TESTS=OFF)
  [ -n "$san" ] && flags=("${lean_san[@]}" -DTOLVAN_TEST_FLAGS="-O0" -DTOLVAN_NATLAB_TESTS=ON)
  read -r -a target <<<"$(targets_of "$label")"
  echo "=== build/$name: configure"
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" \
        -DTOLVAN_WERROR=ON -DTOLVAN_SANITIZE="$san" >/dev/null || { echo "build/$name: configure"; return 1; }
  echo "=== build/$name: build ${target[*]:-(everything)}"
  # The full tree builds everything: libraries, benchmarks, deliverables, tests.
  cmake --build "build/$name" "${target[@]}" -- -j"$jobs" || { echo "build/$name: build"; return 1; }
}

# Test durations of an earlier run, so that ctest starts the long tests first
# on a fresh tree too (it orders by these costs; without them by declaration).
seed_costs() {  # name
  local dir="build/$1/Testing/Temporary"
  mkdir -p "$dir"
  [ -s "$dir/CTestCostData.txt" ] || cp scripts/ctest-costs.txt "$dir/CTestCostData.txt"
}

test_tree() {  # name, labels ('' for all), extra ctest arguments...
  local name=$1 label=$2
  shift 2
  seed_costs "$name"
  echo "=== build/$name: test ${label:-(all)}"
  local select=()
  [ -n "$label" ] && select=(-L "^(${label})\$" -LE "^(natmatrix${skip_labels:+|$skip_labels})\$")
  ctest --test-dir "build/$name" -j"${test_jobs:-$jobs}" --output-on-failure --no-tests=error \
        "${select[@]}" "$@" || { note_failures "$name"; return 1; }
}

stage() {  # label, command...: runs the command and records how it ended
  local label=$1 t0=$SECONDS
  shift
  if "$@"; then summary+=("$label: passed ($((SECONDS - t0)) s)"); return 0; fi
  summary+=("$label: FAILED ($((SECONDS - t0)) s)")
  status=1
  return 1
}

# A stage run in the background at the lowest priority: its output goes to
# $side/<tag>.log and its summary line to $side/<tag>.line, which appears
# whole once the stage has ended.
side_stage() {  # tag, label, command...
  local tag=$1 label=$2 t0=$SECONDS
  shift 2
  # A subshell that lowers its own priority: the command may be a function
  # of this script, which nice(1) could not run. While the run waits for the
  # side builds they keep their normal priority.
  if ( { [ -e "$side/waiting" ] || renice -n 19 -p "$BASHPID" >/dev/null; } && "$@") >"$side/$tag.log" 2>&1; then
    echo "$label: passed ($((SECONDS - t0)) s, beside the tests)" >"$side/$tag.part"
  else
    echo "$label: FAILED ($((SECONDS - t0)) s, beside the tests)" >"$side/$tag.part"
  fi
  mv "$side/$tag.part" "$side/$tag.line"
}

side_builds() {
  side_stage asan "build/asan: build" build_tree asan address "daemon|parsers"
  side_stage tsan "build/tsan: build" build_tree tsan thread concurrency
  side_stage fuzz "build/fuzz: build" ./scripts/fuzz.sh --build-only
}

# A process and all its descendants to a priority (back to 0 needs root;
# elsewhere they stay where they are). A parent goes first, so what it starts
# meanwhile inherits the new priority.
nice_tree() {  # priority, pid
  local c
  renice -n "$1" -p "$2" >/dev/null 2>&1
  for c in $(ps -o pid= --ppid "$2" 2>/dev/null); do nice_tree "$1" "$c"; done
}

side_result() {  # tag: waits for the side stage to end, records its line; 0 when it passed
  local tag=$1 line
  if [ ! -e "$side/$tag.line" ] && [ -n "${side_pid:-}" ] && kill -0 "$side_pid" 2>/dev/null; then
    touch "$side/waiting"
    nice_tree 0 "$side_pid"
    while [ ! -e "$side/$tag.line" ] && kill -0 "$side_pid" 2>/dev/null; do sleep 1; done
    # The next tests run beside the builds still to come: those step back.
    rm -f "$side/waiting"
    kill -0 "$side_pid" 2>/dev/null && nice_tree 19 "$side_pid"
  fi
  line=$(cat "$side/$tag.line" 2>/dev/null || echo "build/$tag: build: FAILED (did not run)")
  summary+=("$line")
  case $line in
    *FAILED*)
      echo "=== $line; the end of its output:"
      tail -n 80 "$side/$tag.log" 2>/dev/null
      failed+=("build/$tag: build")
      status=1
      return 1 ;;
  esac
  return 0
}

exclude=()
[ $quick -eq 1 ] && exclude=(-LE '^natmatrix$')

if stage "build/test: build" build_tree test "" ""; then
  side_builds &
  side_pid=$!
  stage "build/test: tests" test_tree test "" "${exclude[@]}"
else
  failed+=("build/test: build")
  side_builds
fi
# The soak tests (the NAT detector's five-minute first round, the TLS pipe
# storm) wait on the product's timers more than they run code: build/test runs
# them, the thread sanitizer runs the storm.
# Under ASan the NAT-lab programs wait on timers and peers about a third of
# their time: one test more than there are processors keeps them all busy.
side_result asan && skip_labels=soak test_jobs=$((jobs + 1)) stage "build/asan: tests" test_tree asan "daemon|parsers"
side_result tsan && stage "build/tsan: tests" test_tree tsan concurrency
side_result fuzz && stage "fuzzers: run" ./scripts/fuzz.sh --no-build 15
[ -n "${side_pid:-}" ] && wait "$side_pid"

[ -s "$side/failed-output" ] && cat "$side/failed-output"
for l in "${summary[@]}"; do echo "test.sh: $l"; done
echo "test.sh: total $((SECONDS / 60)) min $((SECONDS % 60)) s"
if [ $status -ne 0 ]; then
  for t in "${failed[@]}"; do echo "test.sh: failed: $t"; done
  echo "test.sh: FAILED"
else
  echo "test.sh: all trees passed"
fi
exit $status
