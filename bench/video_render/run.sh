#!/usr/bin/env bash
# The video view's rendering figures, each beside a reference from the same
# run: per 1080p frame against swscale, then a 10 s 1080p30 clip played by
# the example (full-size and default view) against ffmpeg decoding and
# converting the same clip to RGBA. Uses the tree in TOLVAN_BUILD_DIR
# (default build/release), building what it needs.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=${TOLVAN_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target video_render_bench video_spu_compose_bench tolvanPlayerCore tolvanTestHost >/dev/null

echo "== per frame (ms), beside swscale on the same frame"
"$build/bench/video_render/video_render_bench" "${FRAMES:-20}"

echo "== subtitle compositing per frame (ms), beside the same frame without one"
"$build/bench/video_render/video_spu_compose_bench" "${FRAMES:-50}"

tmp=$(mktemp -d /tmp/tolvan-render-bench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=10" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$tmp/hd.mp4"

echo "== playback of a 10 s 1920x1080 30 fps clip"
for view in 1920x1080 320x240; do
  printf 'view %-10s ' "$view"
  TOLVAN_BUILD_DIR="$build" TOLVAN_PLAY_DEADLINE_MS=120000 \
    node merid-player/examples/play.mjs --view "$view" "$tmp/hd.mp4" 2>/dev/null | grep '^ended:' || echo "(did not end)"
done
printf 'reference: ffmpeg decoding and converting to RGBA: '
ffmpeg -hide_banner -nostdin -benchmark -i "$tmp/hd.mp4" -pix_fmt rgba -f null - 2>&1 | grep -E '^bench:' | tr '\n' ' '
echo
