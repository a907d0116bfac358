#!/usr/bin/env bash
# Goodput and latency through each tunnel kind's mapped port, beside direct
# TCP across the same lab path, measured in the same run. Every row builds
# its own NAT lab (the program natlab): LAN between two hosts of one home,
# NPTT, NPTU and RELAY between two port-restricted homes with the other kinds
# paused on both sides. Servers on the lab's public side: signalling with a
# relay, STUN, the TCP port probe and the relay emulator. The load is
# lan_bench (bench/lan). Figures per row and AES mode (none, GCM-256), each
# the median of 3 runs of 5 s:
#   goodput MB/s, one-way, 1 and 4 connections;
#   first byte: connect to the mapped port until the first echoed answer,
#   p50/p99 over 100 connections;
#   round trip of 64 bytes through an open channel, p50/p99.
# Then the time to the first byte per kind, through the daemon
# (scripts/p2p-demo.sh --nat): from /qvc/connect/add to the first byte of a
# small request through a port mapped at once, and when the kinds settled.
# The direct reference: a port B's router forwards to B's lan_bench (a DNAT
# rule made here), or host to host for the LAN row.
#
#   sudo bench/p2p/run.sh [--smoke] [--build DIR] [--only KIND|first]
#     --smoke  one run of 1 s, AES none only
#     --only   the rows of one kind (LAN, NPTT, NPTU or RELAY), or "first": the
#              time to the first byte alone
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$here/build/release"
seconds=5
runs=3
smoke=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; seconds=1; runs=1; shift ;;
    --build) build="$(realpath -m "${2:-}")"; shift 2 || exit 2 ;;
    --only) only="${2:-}"; shift 2 || exit 2 ;;
    *) echo "usage: $0 [--smoke] [--build DIR] [--only KIND|first]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "p2p bench: needs root" >&2; exit 1; }
host_bin="$build/qvp2p/core/qvp_host"
srv_bin="$build/testbed/qvtestsrv/qvtestsrv"
load_bin="$build/bench/lan/lan_bench"
natlab_bin="$build/testbed/natlab"
stun_bin="$build/testbed/stun_server"
probe_bin="$build/testbed/natprobe_server"
relay_bin="$build/tplib/nat/turn_relay"
daemon_bin="$build/daemon/tolvanQvp2p_pro"
for b in "$host_bin" "$srv_bin" "$load_bin" "$natlab_bin" "$stun_bin" "$probe_bin" "$relay_bin" "$daemon_bin"; do
  if [ ! -x "$b" ]; then
    [ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j4 --target qvp_host qvtestsrv lan_bench natlab_cli stun_server natprobe_server \
      turn_relay tolvanQvp2p_pro >/dev/null
    break
  fi
done

work="$(mktemp -d "/tmp/p2p-bench-$$-XXXX")"
lab=""
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  [ -z "$lab" ] || "$natlab_bin" down --prefix "$lab" || true
  lab=""
}
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # file pattern tenths
  for _ in $(seq 1 "$3"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "p2p bench: timed out waiting for '$2' in $(basename "$1")" >&2
  tail -20 "$1" >&2
  exit 1
}
fact() { sed -n "s/^$1=//p" "$work/facts"; }

# Builds a lab (caller profile, callee profile, paused kinds, AES argument of
# qvp_host, row number) and connects the pair; sets $port (mapped) and
# $direct (the reference address seen from A).
start_row() {
  local caller="$1" callee="$2" pause="$3" aes="$4" n="$5"
  lab="pb$$n$n"
  "$natlab_bin" up --prefix "$lab" --caller "$caller" --callee "$callee" > "$work/facts"
  local pub a b bwan brouter
  pub="$(fact pub_ns)"; a="$(fact caller_ns)"; b="$(fact callee_ns)"
  bwan="$(fact callee_wan)"; brouter="$(fact callee_router_ns)"
  ip -n "$pub" addr add 203.0.113.12/24 dev br0
  ip netns exec "$pub" "$srv_bin" --sig 203.0.113.10:4430 --turn 203.0.113.12:3478 \
    --turn-pass "$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" > "$work/srv$n.out" 2>&1 &
  pids+=($!)
  ip netns exec "$pub" "$stun_bin" --primary 203.0.113.10:3478 --alternate 203.0.113.11:3479 > "$work/stun$n.out" 2>&1 &
  pids+=($!)
  ip netns exec "$pub" "$probe_bin" --listen 203.0.113.10:3478 --listen 203.0.113.11:3479 \
    --listen 203.0.113.10:3479 > "$work/probe$n.out" 2>&1 &
  pids+=($!)
  ip netns exec "$pub" "$relay_bin" --listen 203.0.113.12:3478 > "$work/relay$n.out" 2>&1 &
  pids+=($!)
  wait_for "$work/srv$n.out" "qvtestsrv: ready" 100
  wait_for "$work/stun$n.out" "stun_server ready" 100
  wait_for "$work/probe$n.out" "natprobe_server ready" 100
  wait_for "$work/relay$n.out" "turn_relay ready" 100
  ip netns exec "$b" "$load_bin" serve --listen 127.0.0.1:7100 > "$work/lo$n.out" 2>&1 &
  pids+=($!)
  ip netns exec "$b" "$load_bin" serve --listen 0.0.0.0:7101 > "$work/host$n.out" 2>&1 &
  pids+=($!)
  wait_for "$work/lo$n.out" "serving" 50
  wait_for "$work/host$n.out" "serving" 50
  if [ -n "$brouter" ] && [ "$caller" != same-lan ]; then
    # The reference: B's router forwards its port 7200 to B's load service.
    ip netns exec "$brouter" nft -f - <<NFT
table ip benchfwd {
  chain pre {
    type nat hook prerouting priority -110; policy accept;
    iifname "wan" tcp dport 7200 dnat to $(fact callee_ip):7101
  }
}
NFT
    direct="$bwan:7200"
  else
    direct="$(fact callee_ip):7101"
  fi
  ip netns exec "$b" "$host_bin" --sip 203.0.113.10:4430 --stun 203.0.113.10 --callee --id nas \
    --forward 127.0.0.1:7100 --pause "$pause" --seconds 3600 > "$work/nas$n.out" 2>&1 &
  pids+=($!)
  wait_for "$work/nas$n.out" "qvp_host: start 0" 100
  ip netns exec "$a" "$host_bin" --sip 203.0.113.10:4430 --stun 203.0.113.10 --id desk --aes "$aes" \
    --pause "$pause" --map nas:127.0.0.1:7100 --seconds 3600 > "$work/desk$n.out" 2>&1 &
  pids+=($!)
  wait_for "$work/desk$n.out" "qvp_host: map nas 127.0.0.1:" 600
  port="$(sed -n 's/^qvp_host: map nas 127\.0\.0\.1:\([0-9]*\) -> .*/\1/p' "$work/desk$n.out" | head -1)"
  desk_ns="$a"
}

median() {  # ns target conns: median MB/s one-way
  local vals=()
  for _ in $(seq 1 "$runs"); do
    vals+=("$(ip netns exec "$1" "$load_bin" run --connect "$2" --mode oneway --conns "$3" \
      --seconds "$seconds" | sed -n 's/.*"mbps":\([0-9.]*\).*/\1/p')")
  done
  printf '%s\n' "${vals[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
lat() {  # ns target mode: "p50/p99" in ms
  ip netns exec "$1" "$load_bin" run --connect "$2" --mode "$3" --seconds "$seconds" |
    sed -n 's/.*"p50_us":\([0-9]*\),"p99_us":\([0-9]*\).*/\1 \2/p' |
    awk '{ printf "%.2f/%.2f", $1 / 1000, $2 / 1000 }'
}

if [ "$smoke" = 1 ]; then
  aes_modes=("none:0")
else
  aes_modes=("none:0" "gcm256:2:256:12:0:16")
fi
# kind, caller profile, callee profile, paused kinds (0 NPTU, 1 RELAY, 2 LAN, 3 NPTT)
rows=("LAN same-lan same-lan 0,1,3" "NPTT port-restricted port-restricted 0,1,2"
      "NPTU port-restricted port-restricted 1,2,3" "RELAY port-restricted port-restricted 0,2,3")
[ "$only" = first ] ||
  printf '%-6s %-7s %-7s %9s %9s %13s %13s   %-7s %9s %9s %13s %13s\n' kind aes path "MB/s x1" "MB/s x4" \
    "first ms" "rtt ms" path "MB/s x1" "MB/s x4" "first ms" "rtt ms"
json=()
n=0
for row in "${rows[@]}"; do
  read -r kind caller callee pause <<<"$row"
  [ -z "$only" ] || [ "$only" = "$kind" ] || continue
  for am in "${aes_modes[@]}"; do
    name="${am%%:*}"
    aes="${am#*:}"
    n=$((n + 1))
    start_row "$caller" "$callee" "$pause" "$aes" "$n"
    m1="$(median "$desk_ns" "127.0.0.1:$port" 1)"
    m4="$(median "$desk_ns" "127.0.0.1:$port" 4)"
    mf="$(lat "$desk_ns" "127.0.0.1:$port" first)"
    mr="$(lat "$desk_ns" "127.0.0.1:$port" rtt)"
    d1="$(median "$desk_ns" "$direct" 1)"
    d4="$(median "$desk_ns" "$direct" 4)"
    df="$(lat "$desk_ns" "$direct" first)"
    dr="$(lat "$desk_ns" "$direct" rtt)"
    printf '%-6s %-7s %-7s %9s %9s %13s %13s   %-7s %9s %9s %13s %13s\n' "$kind" "$name" mapped "$m1" "$m4" \
      "$mf" "$mr" direct "$d1" "$d4" "$df" "$dr"
    json+=("{\"kind\":\"$kind\",\"aes\":\"$name\",\"mapped\":{\"mbps1\":$m1,\"mbps4\":$m4,\"first_ms\":\"$mf\",\"rtt_ms\":\"$mr\"},\"direct\":{\"mbps1\":$d1,\"mbps4\":$d4,\"first_ms\":\"$df\",\"rtt_ms\":\"$dr\"}}")
    stop_all
  done
done
# Time to the first byte, as a user of the daemon sees it: scripts/p2p-demo.sh
# --nat connects through tolvanQvp2p_pro, maps a port at once and times a
# small request through it from the connect; then it waits until the kinds
# settle (every kind before the carrying one failed). Per kind alone (the
# others paused on both sides), and with every kind running between two
# port-restricted homes, where LAN cannot connect.
fb_rows=("LAN same-lan same-lan 0,1,3" "NPTT port-restricted port-restricted 0,1,2"
         "NPTU port-restricted port-restricted 1,2,3" "RELAY port-restricted port-restricted 0,2,3"
         "all port-restricted port-restricted none")
echo
echo "p2p bench: time from /qvc/connect/add to the first byte through a mapped port (scripts/p2p-demo.sh --nat)"
printf '%-6s %-8s %14s %-16s %12s %-10s\n' kind paused "first byte ms" "connected then" "settled ms" "carried by"
for row in "${fb_rows[@]}"; do
  read -r kind caller callee pause <<<"$row"
  [ -z "$only" ] || [ "$only" = first ] || [ "$only" = "$kind" ] || continue
  [ "$smoke" = 0 ] || [ "$kind" = all ] || continue  # the smoke run: the row with every kind
  [ "$pause" != none ] || pause=""
  if ! out="$("$here/scripts/p2p-demo.sh" --nat "$caller:$callee" --pause "$pause" --size 1 --build "$build" 2>&1)"; then
    echo "p2p bench: p2p-demo.sh --nat $caller:$callee --pause '$pause' failed:" >&2
    tail -20 <<<"$out" >&2
    exit 1
  fi
  fb="$(sed -n 's/.*first byte through the mapped port \([0-9]*\) ms after the connect (connected then: \(.*\))$/\1 \2/p' <<<"$out")"
  settled="$(sed -n 's/.*the kinds settled \([0-9]*\) ms after the connect.*/\1/p' <<<"$out")"
  carrier="$(sed -n 's/.*session desk -> nas connected by \([A-Z]*\)$/\1/p' <<<"$out")"
  printf '%-6s %-8s %14s %-16s %12s %-10s\n' "$kind" "${pause:--}" "${fb%% *}" "${fb#* }" "$settled" "$carrier"
  json+=("{\"first_byte\":{\"kind\":\"$kind\",\"paused\":\"$pause\",\"ms\":${fb%% *},\"connected\":\"${fb#* }\",\"settled_ms\":$settled,\"carrier\":\"$carrier\"}}")
done
printf '%s\n' "${json[@]}"
echo "p2p bench: done"
