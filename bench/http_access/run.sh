#!/bin/sh
# HTTP access benchmark: each row prints the system's figure beside its
# references, measured in the same run against the same local testbed.
#   run.sh [--smoke] [--bench <http_bench>] [--debian <http_bench_debian>]
# (default: build/release's, built when missing)
# --smoke: one repetition per row and small media (CI checks that every row
# completes). Runs on 127.0.0.1 only; start it inside a network namespace
# (scripts/in-netns.sh) on a shared machine.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
bench=$top/build/release/bench/http_access/http_bench
debian=$top/build/release/bench/http_access/http_bench_debian
smoke=0
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --bench) bench=$2; shift ;;
    --debian) debian=$2; shift ;;
    *) echo "usage: $0 [--smoke] [--bench path] [--debian path]" >&2; exit 2 ;;
  esac
  shift
done

# The default programs are built in the release tree when missing.
if { [ "$bench" = "$top/build/release/bench/http_access/http_bench" ] && [ ! -x "$bench" ]; } ||
   { [ "$debian" = "$top/build/release/bench/http_access/http_bench_debian" ] && [ ! -x "$debian" ]; }; then
  echo "http bench: building http_bench and http_bench_debian in build/release" >&2
  [ -f "$top/build/release/CMakeCache.txt" ] ||
    cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$top/build/release" -j4 --target http_bench http_bench_debian >/dev/null
fi

work=$(mktemp -d /tmp/http-bench-$$-XXXXXX)
server=
cleanup() { [ -z "$server" ] || kill "$server" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT INT TERM

if [ $smoke = 1 ]; then turns=1; runs=1; mib=16; secs=2; else turns=2; runs=5; mib=256; secs=4; fi
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
mkdir -p "$work/root/hls20"
ff -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$secs" -c:v libx264 -preset ultrafast \
   -pix_fmt yuv420p -g 25 -movflags +faststart "$work/root/clip1080.mp4"
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=20" -c:v libx264 -preset ultrafast \
   -pix_fmt yuv420p -g 25 -f hls -hls_time 1 -hls_playlist_type vod \
   -hls_segment_filename "$work/root/hls20/seg%d.ts" "$work/root/hls20/index.m3u8"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/root/body.bin"
"$top/testbed/https/make-ca.sh" "$work/ca" >/dev/null

python3 "$top/testbed/https/server.py" --port-file "$work/ports" --root "$work/root" \
  --cert "$work/ca/server.pem" --key "$work/ca/server.key" &
server=$!
while [ ! -s "$work/ports" ]; do sleep 0.05; done
read -r http https < "$work/ports"
base=https://127.0.0.1:$https
trust=$work/ca/trust

row() { printf '%-34s %12s %12s %12s\n' "$@"; }
row "row" "ours" "debian" "curl"
# The two engines take turns, so that a change of the machine's load falls
# on both alike; each figure is the median of all its runs.
median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else print v[int((NR + 1) / 2)]}'; }
: > "$work/ttfp-ours"; : > "$work/ttfp-debian"
for turn in $(seq 1 $turns); do
  "$bench" ttfp "$base/clip1080.mp4" $runs "$trust" >> "$work/ttfp-ours"
  "$debian" ttfp "$base/clip1080.mp4" $runs "$trust" >> "$work/ttfp-debian"
done
row "first picture, 1080p, median ms" "$(median < "$work/ttfp-ours")" "$(median < "$work/ttfp-debian")" "-"
ours=$("$bench" read "$base/body.bin" "$trust")
deb=$("$debian" read "$base/body.bin" "$trust")
start=$(date +%s.%N)
curl -s --cacert "$work/ca/ca.pem" -o /dev/null "$base/body.bin"
end=$(date +%s.%N)
curl_mbps=$(echo "$mib $start $end" | awk '{printf "%.1f", $1*1048576/1e6/($3-$2)}')
row "read ${mib} MiB body, MB/s" "$ours" "$deb" "$curl_mbps"
ours=$("$bench" hls "$base/hls20/index.m3u8" "$trust")
deb=$("$debian" hls "$base/hls20/index.m3u8" "$trust")
row "HLS 20 x 1 s at rate 32, s" "$ours" "$deb" "-"
