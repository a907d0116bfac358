#!/usr/bin/env bash
# Goodput and round trip through a LAN tunnel's mapped port, beside direct TCP
# measured in the same run. Two namespaces joined by a veth pair, made by the
# demos' shared setup (scripts/lib/demo-netns.sh): "desk" 10.77.0.1 runs the
# caller and the signalling server, "nas" 10.77.0.2 the callee and the load
# service lan_bench. One row per AES mode x channels x
# direction, each the median of 3 runs of a fixed time, as a table and as
# JSON lines; then the round trips and one rate-limited row.
#
#   sudo bench/lan/run.sh [--smoke] [--build DIR] [--seconds N]
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
demo=lan-bench
build="$here/build/release"
keep=0
seconds=5
runs=3
smoke=0
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; seconds=1; runs=1; shift ;;
    --build) build="$(realpath -m "$2")"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) echo "usage: $0 [--smoke] [--build DIR] [--seconds N]" >&2; exit 2 ;;
  esac
done
# shellcheck source=../../scripts/lib/demo-netns.sh
. "$here/scripts/lib/demo-netns.sh"
demo_build_if_missing qvp_host qvtestsrv lan_bench
host_bin="$(demo_bin qvp_host)"
load_bin="$(demo_bin lan_bench)"
# The caller and callee of the current row, stopped before the rest.
pair_pids=()
stop_pair() {
  [ ${#pair_pids[@]} -gt 0 ] || return 0
  for p in "${pair_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pair_pids[@]}" 2>/dev/null || true
  pair_pids=()
}
demo_netns_up
trap 'stop_pair; demo_cleanup' EXIT

demo_signalling
ip netns exec "$nas" "$load_bin" serve --listen 127.0.0.1:7100 > "$work/lo.out" 2>&1 &
demo_pids+=($!)
ip netns exec "$nas" "$load_bin" serve --listen "$nas_ip:7101" > "$work/host.out" 2>&1 &
demo_pids+=($!)
demo_wait_for "$work/lo.out" "serving" 50
demo_wait_for "$work/host.out" "serving" 50

# Starts callee and caller with the AES argument and an optional limit;
# sets $port to the mapped port.
start_pair() {
  local aes="$1" limit="${2:-0}" n="$3"
  ip netns exec "$nas" "$host_bin" --sip "$sig_ip:4430" --stun "$sig_ip" --callee --id nas \
    --forward 127.0.0.1:7100 --seconds 3600 > "$work/nas$n.out" 2>&1 &
  pair_pids+=($!)
  demo_wait_for "$work/nas$n.out" "qvp_host: start 0" 100
  ip netns exec "$desk" "$host_bin" --sip "$sig_ip:4430" --stun "$sig_ip" --id desk --aes "$aes" \
    --limit "$limit" --map nas:127.0.0.1:7100 --seconds 3600 > "$work/desk$n.out" 2>&1 &
  pair_pids+=($!)
  demo_wait_for "$work/desk$n.out" "qvp_host: map nas 127.0.0.1:" 300
  port="$(sed -n 's/^qvp_host: map nas 127\.0\.0\.1:\([0-9]*\) -> .*/\1/p' "$work/desk$n.out" | head -1)"
}
# Median MB/s of $runs runs: ns target mode conns
median() {
  local ns="$1" to="$2" mode="$3" conns="$4" vals=()
  for _ in $(seq 1 "$runs"); do
    vals+=("$(ip netns exec "$ns" "$load_bin" run --connect "$to" --mode "$mode" --conns "$conns" \
      --seconds "$seconds" | sed -n 's/.*"mbps":\([0-9.]*\).*/\1/p')")
  done
  printf '%s\n' "${vals[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
rtt() { ip netns exec "$1" "$load_bin" run --connect "$2" --mode rtt --seconds "$seconds"; }

if [ "$smoke" = 1 ]; then
  aes_modes=("none:0")
  chans=(1)
  dirs=(echo)
else
  aes_modes=("none:0" "ecb128:1:128" "gcm128:2:128:12:0:16" "gcm256:2:256:16:16:16")
  chans=(1 8)
  dirs=(oneway echo)
fi
printf '%-8s %-5s %-7s %10s %16s %12s\n' aes chans dir mapped "direct loopback" "direct host"
json=()
n=0
for row in "${aes_modes[@]}"; do
  name="${row%%:*}"
  aes="${row#*:}"
  n=$((n + 1))
  start_pair "$aes" 0 "$n"
  for c in "${chans[@]}"; do
    for d in "${dirs[@]}"; do
      m="$(median "$desk" "127.0.0.1:$port" "$d" "$c")"
      lo="$(median "$nas" 127.0.0.1:7100 "$d" "$c")"
      hh="$(median "$desk" "$nas_ip:7101" "$d" "$c")"
      printf '%-8s %-5s %-7s %10s %16s %12s\n' "$name" "$c" "$d" "$m" "$lo" "$hh"
      json+=("{\"aes\":\"$name\",\"chans\":$c,\"dir\":\"$d\",\"mapped\":$m,\"direct_loopback\":$lo,\"direct_host\":$hh}")
    done
  done
  r_m="$(rtt "$desk" "127.0.0.1:$port")"
  json+=("{\"aes\":\"$name\",\"rtt_mapped\":$r_m}")
  echo "rtt $name mapped: $r_m"
  stop_pair
done
echo "rtt direct host: $(rtt "$desk" "$nas_ip:7101")"
if [ "$smoke" = 0 ]; then
  n=$((n + 1))
  start_pair 0 2048 "$n"
  lim="$(median "$desk" "127.0.0.1:$port" oneway 1)"
  echo "limited to 2048 KiB/s (2.10 MB/s): $lim MB/s"
  json+=("{\"limit_kibps\":2048,\"mapped\":$lim}")
  stop_pair
fi
printf '%s\n' "${json[@]}"
echo "lan bench: done"
