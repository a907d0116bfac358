#!/usr/bin/env bash
# The product's main job: builds the script host addon (and the test host
# addon that gives it a stand-in view) in the release tree, then plays a
# generated 3 s clip through it and prints every state the player reports.
# Arguments go to the example: [--snapshot FILE.png] [--snapshot-at MS] [--view WxH] [media].
# Expects scripts/setup.sh (and scripts/setup-node.sh) to have run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAN_BUILD_TESTS=OFF
cmake --build build/release --target tolvanPlayerCore tolvanTestHost
# The states are on stdout; stderr holds only the silent-output line on a
# machine without a sound device (the engine logs into the log folder that the
# example creates).
TOLVAN_BUILD_DIR=build/release node merid-player/examples/play.mjs "$@"
