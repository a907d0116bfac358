#!/usr/bin/env bash
# Benchmark of the tunnel daemon, in the demo's two namespaces (desk runs
# tolvanQvp2p_pro, nas runs qvp_host --callee and the tcpcheck echo):
#   - goodput through the daemon's mapped port (tcpcheck echo, 1 and 8
#     connections, AES none and AES-GCM-256), beside direct loopback TCP
#     inside desk and direct TCP from desk to nas, measured in the same run;
#   - requests per second of /qvp/version and /qvp/peerinfo from 1 and 8
#     clients (api_rate), beside bare TCP cycles against a trivial listener.
# Each row is the median of 3 runs of 5 s of data (--smoke: one run of 1 s,
# checking only that every row completes with verified bytes). Prints a
# table, then one JSON line per row.
#
#   sudo bench/daemon/run.sh [--smoke] [--build DIR]    (default build/release)
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
demo=daemon-bench
build="$here/build/release"
smoke=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; shift ;;
    --build) build="$(realpath -m "$2")"; shift 2 ;;
    *) echo "usage: $0 [--smoke] [--build DIR]" >&2; exit 2 ;;
  esac
done
reps=3; secs=5
if [ "$smoke" = 1 ]; then reps=1; secs=1; fi
# shellcheck source=../../scripts/lib/demo-netns.sh
. "$here/scripts/lib/demo-netns.sh"
demo_build_if_missing tolvanQvp2p_pro qvp_host qvtestsrv tcpcheck api_rate
demo_netns_up
tcpcheck="$(demo_bin tcpcheck)"
api_rate="$build/bench/api_rate"
for ns in "$desk" "$nas"; do
  ip netns exec "$ns" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="10000 65000"
done

demo_signalling
ip netns exec "$nas" "$tcpcheck" serve --listen 127.0.0.1:7000 > "$work/echo.out" 2>&1 &
demo_pids+=($!)
ip netns exec "$nas" "$tcpcheck" serve --listen 10.77.0.2:7001 > "$work/echo_direct.out" 2>&1 &
demo_pids+=($!)
ip netns exec "$desk" "$tcpcheck" serve --listen 127.0.0.1:7002 > "$work/echo_local.out" 2>&1 &
demo_pids+=($!)
demo_wait_for "$work/echo.out" "tcpcheck: serving" 100
demo_wait_for "$work/echo_direct.out" "tcpcheck: serving" 100
demo_wait_for "$work/echo_local.out" "tcpcheck: serving" 100
ip netns exec "$nas" "$(demo_bin qvp_host)" --sip 10.77.0.1:4430 --stun 10.77.0.1 --callee --id nas \
  --forward 127.0.0.1:7000 --pause 0,1,3 > "$work/nas.out" 2>&1 &
demo_pids+=($!)
demo_wait_for "$work/nas.out" "qvp_host: start 0" 100

mkdir -p "$work/desk"
user="bench:$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
printf '%s\n' "$user" > "$work/desk/auth"
chmod 600 "$work/desk/auth"
printf '[local]\npeerid = desk\nlisten = 127.0.0.1:16880\nauthfile = auth\n[stun]\naddr = 10.77.0.1:3479\n[sip]\naddr = 10.77.0.1:4430\ntls = 0\n[log]\nlev = 3\npath = desk.log\n' \
  > "$work/desk/config.ini"
ip netns exec "$desk" "$(demo_bin tolvanQvp2p_pro)" -c "$work/desk/config.ini" > "$work/daemon.out" 2>&1 &
demo_pids+=($!)
demo_wait_for "$work/desk/desk.log" "local server on: 127.0.0.1:16880" 100
get() { ip netns exec "$desk" curl -s --max-time 10 -u "$user" "http://127.0.0.1:16880$1"; }
for _ in $(seq 1 100); do
  [ "$(get /qvp/sipstate)" = '{"result":0,"state":1,"msg":"QVCS_CONNECTED"}' ] && break
  sleep 0.1
done

# Bytes for one connection in about $secs seconds at a rough rate (MB/s).
bytes_for() { awk -v r="$1" -v s="$secs" -v c="$2" 'BEGIN { printf "%d", r * 1e6 * s / c }'; }

rows=()
# One tcpcheck run: name, address, connections, rough MB/s; echoes MB/s of
# verified bytes (both directions), or fails the script.
tcp_once() {
  local out
  out="$(ip netns exec "$desk" "$tcpcheck" run --connect "$2" --conns "$3" --bytes "$(bytes_for "$4" "$3")" 2>&1)" || {
    echo "$demo: $1: tcpcheck failed: $out" >&2
    exit 1
  }
  echo "$out" | awk -F'[:,}]' '
    { for (i = 1; i < NF; i++) { if ($i ~ /"bytes"/) b += $(i+1); if ($i ~ /"seconds"/ && $(i+1) > s) s = $(i+1) } }
    END { printf "%.1f", (s > 0 ? b / s / 1e6 : 0) }'
}
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
tcp_row() {  # name, address, connections, rough MB/s
  local vals=() i
  for i in $(seq 1 "$reps"); do vals+=("$(tcp_once "$@")"); done
  local m; m="$(echo "${vals[*]}" | median)"
  rows+=("$(printf '%-44s %10s MB/s' "$1" "$m")|{\"row\":\"$1\",\"unit\":\"MB/s\",\"median\":$m,\"runs\":[$(IFS=,; echo "${vals[*]}")]}")
}
api_row() {  # name, api_rate arguments...
  local name="$1"; shift
  local vals=() i out
  for i in $(seq 1 "$reps"); do
    out="$(ip netns exec "$desk" "$api_rate" "$@" --seconds "$secs")" || { echo "$demo: $name: $out" >&2; exit 1; }
    vals+=("$(echo "$out" | sed -n 's/.*"rps":\([0-9]*\).*/\1/p')")
  done
  local m; m="$(echo "${vals[*]}" | median)"
  rows+=("$(printf '%-44s %10s req/s' "$name" "$m")|{\"row\":\"$name\",\"unit\":\"req/s\",\"median\":$m,\"runs\":[$(IFS=,; echo "${vals[*]}")]}")
}

tcp_row "direct loopback in desk, 1 conn" 127.0.0.1:7002 1 500
tcp_row "direct desk -> nas, 1 conn" 10.77.0.2:7001 1 500
for aes in none gcm256; do
  if [ "$aes" = none ]; then q="aesmode=0"; else q="aesmode=2&aeskey=256"; fi
  get "/qvc/connect/add?remote_peerid=nas&access_token=x&$q" >/dev/null
  for _ in $(seq 1 150); do
    [[ "$(get "/qvp/peerinfo?remote_peerid=nas")" == *'"lan":1'* ]] && break
    sleep 0.1
  done
  port="$(get "/qvc/mapping/add?remote_peerid=nas&dst_addr=127.0.0.1%3A7000" | sed -n 's/.*"listen_port":\([0-9]*\).*/\1/p')"
  [ -n "$port" ] || { echo "$demo: no mapping ($aes)" >&2; exit 1; }
  tcp_row "daemon LAN tunnel, AES $aes, echo, 1 conn" "127.0.0.1:$port" 1 20
  tcp_row "daemon LAN tunnel, AES $aes, echo, 8 conns" "127.0.0.1:$port" 8 20
  if [ "$aes" = none ]; then
    api_row "/qvp/version, 1 client" --port 16880 --path /qvp/version --clients 1
    api_row "/qvp/version, 8 clients" --port 16880 --path /qvp/version --clients 8
    api_row "/qvp/peerinfo, 1 client" --port 16880 --path "/qvp/peerinfo?remote_peerid=nas" --clients 1
    api_row "/qvp/peerinfo, 8 clients" --port 16880 --path "/qvp/peerinfo?remote_peerid=nas" --clients 8
    api_row "bare TCP cycle (reference), 1 client" --bare --clients 1
    api_row "bare TCP cycle (reference), 8 clients" --bare --clients 8
  fi
  get "/qvc/connect/del?remote_peerid=nas" >/dev/null
  sleep 1
done

echo "daemon benchmark ($reps run(s) of ${secs} s, median)"
for r in "${rows[@]}"; do echo "${r%%|*}"; done
for r in "${rows[@]}"; do echo "${r#*|}"; done
