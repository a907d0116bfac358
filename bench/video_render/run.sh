#!/usr/bin/env bash
# The video view's rendering figures, each beside a reference from the same
# run:
#   1. per frame, CPU time summed over every thread that drew, beside
#      swscale converting the same frame (fast bilinear, and with full
#      chroma interpolation);
#   2. subtitle compositing per frame, beside the same frame without one;
#   3. 10 s H.264 clips at 1080p30 and 4K30 played by the example with a view
#      of the clip's size, beside Debian's stock libvlc playing the same clip
#      into a memory output of that size (its own process): pictures drawn /
#      pictures in the clip, pinned to two processors (taskset -c 0,1) and on
#      the whole machine.
# Uses the tree in TOLVAN_BUILD_DIR (default build/release, configured as a
# Release tree when it does not exist yet), building what it needs.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=${TOLVAN_BUILD_DIR:-build/release}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target video_render_bench video_spu_compose_bench video_stock_vmem tolvanPlayerCore \
  tolvanTestHost >/dev/null

echo "== per frame (ms), beside swscale on the same frame"
# The view prints its HDR support line on each start; leave it out here.
"$build/bench/video_render/video_render_bench" "${FRAMES:-20}" | grep -v '^\*\*\*\*\*\*\*\* iossupporthdr'

echo "== subtitle compositing per frame (ms), beside the same frame without one"
"$build/bench/video_render/video_spu_compose_bench" "${FRAMES:-50}"

tmp=$(mktemp -d /tmp/tolvan-render-bench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
for size in 1920x1080 3840x2160; do
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=size=$size:rate=30:duration=10" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$tmp/$size.mp4"
done

# play <label> <cpu list or ""> <clip size>: one line per player.
play() {
  local label=$1 cpus=$2 size=$3 clip="$tmp/$3.mp4" pin=() total ours stock
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  total=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$clip")
  ours=$(TOLVAN_BUILD_DIR="$build" TOLVAN_PLAY_DEADLINE_MS=120000 "${pin[@]}" \
    node merid-player/examples/play.mjs --view "$size" "$clip" 2>/dev/null |
    sed -n 's/^ended:.* drawn \([0-9]*\) in .*/\1/p')
  stock=$("${pin[@]}" "$build/bench/video_render/video_stock_vmem" "$clip" "${size%x*}" "${size#*x}" 2>/dev/null |
    sed -n 's/^drawn //p')
  printf '%-26s %-10s view %s: %5s / %s   stock libvlc, memory output: %5s / %s\n' "$label" "$size" "$size" \
    "${ours:-failed}" "$total" "${stock:-failed}" "$total"
}

echo "== playback of 10 s 30 fps clips: pictures drawn / pictures in the clip"
play "two processors (0,1)" 0,1 1920x1080
play "two processors (0,1)" 0,1 3840x2160
play "whole machine" "" 1920x1080
play "whole machine" "" 3840x2160
