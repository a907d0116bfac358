#!/bin/sh
# Runs the profile 5 conversion benchmark: 20 frames a row, or 3 with --smoke.
#   bench/dovi_p5/run.sh [--smoke] [path to p5_bench]
set -eu
frames=20
if [ "${1:-}" = "--smoke" ]; then frames=3; shift; fi
bin=${1:-$(dirname "$0")/../../build/release/bench/dovi_p5/p5_bench}
exec "$bin" "$frames"
