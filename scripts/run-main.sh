#!/usr/bin/env bash
# The product's main job: builds the script host addon (and the test host
# addon that gives it a stand-in view) in the release tree, then plays a
# generated 3 s clip through it and prints every state the player reports.
# Expects scripts/setup.sh (and scripts/setup-node.sh) to have run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAN_BUILD_TESTS=OFF
cmake --build build/release --target tolvanPlayerCore tolvanTestHost
# The engine writes its audio and video output errors on stderr (a machine
# without a sound device or display has many); the states are on stdout.
TOLVAN_BUILD_DIR=build/release node merid-player/examples/play.mjs "$@"
