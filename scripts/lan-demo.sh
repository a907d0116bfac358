#!/usr/bin/env bash
# A tunnel end to end over the LAN kind, in two network namespaces made here
# ("desk" and "nas", joined by a veth pair):
#   - qvtestsrv (the test signalling server) on desk 10.77.0.1:4430;
#   - on nas: Python's HTTP server on 127.0.0.1:8080 serving a 64 MiB file,
#     and qvp_host --callee forwarding to it (allow-list of that one target);
#   - on desk: qvp_host mapping a local port to nas 127.0.0.1:8080.
# curl fetches the file through the mapped port and once directly on nas;
# the script exits 0 only when the SHA-256 sums match.
#
#   sudo scripts/lan-demo.sh [--build DIR]     (default build/release, built when missing)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build/release"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(realpath -m "$2")"; shift 2 ;;
    *) echo "usage: $0 [--build DIR]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "lan-demo: needs root (network namespaces)" >&2
  exit 1
fi
host_bin="$build/qvp2p/core/qvp_host"
srv_bin="$build/testbed/qvtestsrv/qvtestsrv"
if [ ! -x "$host_bin" ] || [ ! -x "$srv_bin" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target qvp_host qvtestsrv >/dev/null
fi

tag="ld$$"
desk="${tag}desk"
nas="${tag}nas"
work="$(mktemp -d "/tmp/lan-demo-$$-XXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$desk" 2>/dev/null || true
  ip netns del "$nas" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$desk"
ip netns add "$nas"
ip -n "$desk" link add eth0 type veth peer name eth0 netns "$nas"
ip -n "$desk" link set lo up
ip -n "$nas" link set lo up
ip -n "$desk" addr add 10.77.0.1/24 dev eth0
ip -n "$nas" addr add 10.77.0.2/24 dev eth0
ip -n "$desk" link set eth0 up
ip -n "$nas" link set eth0 up
echo "lan-demo: desk 10.77.0.1, nas 10.77.0.2, signalling 10.77.0.1:4430"

# Waits until the file holds the pattern (at most $3 tenths of a second).
wait_for() {
  for _ in $(seq 1 "$3"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "lan-demo: timed out waiting for '$2' in $(basename "$1")" >&2
  cat "$1" >&2 || true
  exit 1
}

mkdir -p "$work/www"
head -c 67108864 /dev/urandom > "$work/www/big.bin"
ip netns exec "$desk" "$srv_bin" --sig 10.77.0.1:4430 > "$work/srv.out" 2>&1 &
pids+=($!)
wait_for "$work/srv.out" "qvtestsrv: ready" 100
ip netns exec "$nas" python3 -u -m http.server 8080 --bind 127.0.0.1 --directory "$work/www" \
  > "$work/http.out" 2>&1 &
pids+=($!)
wait_for "$work/http.out" "Serving HTTP" 100
ip netns exec "$nas" "$host_bin" --sip 10.77.0.1:4430 --stun 10.77.0.1 --callee --id nas \
  --forward 127.0.0.1:8080 --seconds 120 > "$work/nas.out" 2>&1 &
pids+=($!)
wait_for "$work/nas.out" "qvp_host: start 0" 100
ip netns exec "$desk" "$host_bin" --sip 10.77.0.1:4430 --stun 10.77.0.1 --id desk \
  --map nas:127.0.0.1:8080 --seconds 120 > "$work/desk.out" 2>&1 &
pids+=($!)
wait_for "$work/desk.out" "qvp_host: connected nas by 2" 300
echo "lan-demo: session desk -> nas connected by LAN"
wait_for "$work/desk.out" "qvp_host: map nas 127.0.0.1:" 50
port="$(sed -n 's/^qvp_host: map nas 127\.0\.0\.1:\([0-9]*\) -> .*/\1/p' "$work/desk.out" | head -1)"
echo "lan-demo: mapping 127.0.0.1:$port -> nas 127.0.0.1:8080"

tunnel_bps="$(ip netns exec "$desk" curl -s -S -o "$work/via_tunnel.bin" -w '%{speed_download}' \
  "http://127.0.0.1:$port/big.bin")"
direct_bps="$(ip netns exec "$nas" curl -s -S -o "$work/direct.bin" -w '%{speed_download}' \
  "http://127.0.0.1:8080/big.bin")"
want="$(sha256sum < "$work/www/big.bin" | cut -d' ' -f1)"
got="$(sha256sum < "$work/via_tunnel.bin" | cut -d' ' -f1)"
size="$(stat -c %s "$work/via_tunnel.bin")"
mbps() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
if [ "$want" != "$got" ]; then
  echo "lan-demo: $size bytes, sha256 MISMATCH, $(mbps "$tunnel_bps") MB/s through the tunnel"
  exit 1
fi
echo "lan-demo: $size bytes, sha256 ok, $(mbps "$tunnel_bps") MB/s through the tunnel, $(mbps "$direct_bps") MB/s direct"
echo "lan-demo: done"
