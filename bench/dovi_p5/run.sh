#!/bin/sh
# Runs the profile 5 conversion benchmark: 20 frames a row, or 3 with --smoke.
#   bench/dovi_p5/run.sh [--smoke] [path to p5_bench]
# (default build/release/bench/dovi_p5/p5_bench, built when missing)
set -eu
frames=20
if [ "${1:-}" = "--smoke" ]; then frames=3; shift; fi
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$top/build/release/bench/dovi_p5/p5_bench}
if [ $# -eq 0 ] && [ ! -x "$bin" ]; then
  # The default program is built in the release tree when missing.
  echo "dovi_p5 bench: building p5_bench in build/release" >&2
  [ -f "$top/build/release/CMakeCache.txt" ] ||
    cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$top/build/release" -j4 --target p5_bench >/dev/null
fi
exec "$bin" "$frames"
