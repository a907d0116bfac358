#!/usr/bin/env bash
# Installs what is needed, makes a release build and runs the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAN_BUILD_TESTS=OFF
cmake --build build/release --target tplib_base_bench
./build/release/bench/tplib_base_bench
./scripts/run-main.sh
./scripts/p2p-demo.sh
