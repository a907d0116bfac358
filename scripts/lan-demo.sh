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
demo=lan-demo
build="$here/build/release"
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(realpath -m "$2")"; shift 2 ;;
    *) echo "usage: $0 [--build DIR]" >&2; exit 2 ;;
  esac
done
# shellcheck source=lib/demo-netns.sh
. "$here/scripts/lib/demo-netns.sh"
demo_build_if_missing qvp_host qvtestsrv
demo_netns_up
echo "lan-demo: desk $desk_ip, nas $nas_ip, signalling $sig_ip:4430"

demo_signalling
demo_nas_services 64 127.0.0.1
demo_callee --seconds 120
ip netns exec "$desk" "$(demo_bin qvp_host)" --sip "$sig_ip:4430" --stun "$sig_ip" --id desk \
  --map nas:127.0.0.1:8080 --seconds 120 > "$work/desk.out" 2>&1 &
demo_pids+=($!)
demo_wait_for "$work/desk.out" "qvp_host: connected nas by 2" 300
echo "lan-demo: session desk -> nas connected by LAN"
demo_wait_for "$work/desk.out" "qvp_host: map nas 127.0.0.1:" 50
port="$(sed -n 's/^qvp_host: map nas 127\.0\.0\.1:\([0-9]*\) -> .*/\1/p' "$work/desk.out" | head -1)"
echo "lan-demo: mapping 127.0.0.1:$port -> nas 127.0.0.1:8080"

tunnel_bps="$(ip netns exec "$desk" curl -s -S -o "$work/via_tunnel.bin" -w '%{speed_download}' \
  "http://127.0.0.1:$port/file")"
direct_bps="$(ip netns exec "$nas" curl -s -S -o "$work/direct.bin" -w '%{speed_download}' \
  "http://127.0.0.1:8080/file")"
want="$(sha256sum < "$work/www/file" | cut -d' ' -f1)"
got="$(sha256sum < "$work/via_tunnel.bin" | cut -d' ' -f1)"
size="$(stat -c %s "$work/via_tunnel.bin")"
mbps() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
if [ "$want" != "$got" ]; then
  echo "lan-demo: $size bytes, sha256 MISMATCH, $(mbps "$tunnel_bps") MB/s through the tunnel"
  exit 1
fi
echo "lan-demo: $size bytes, sha256 ok, $(mbps "$tunnel_bps") MB/s through the tunnel, $(mbps "$direct_bps") MB/s direct"
echo "lan-demo: done"
