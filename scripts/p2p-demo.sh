#!/usr/bin/env bash
# The tunnel daemon's main job, in two network namespaces made here (desk
# 10.77.0.1 and nas 10.77.0.2): tolvanQvp2p_pro on desk, driven only through
# its HTTP API with curl; qvp_host --callee and Python's HTTP server on nas;
# the test signalling server on desk with TLS (verified by name) and the
# nonce proof. curl fetches a file through the daemon's mapped port; the
# script exits 0 only when the SHA-256 sums match.
#
# With --nat the two hosts sit in two NAT lab homes instead (the program
# natlab), with the servers on the lab's public side: signalling, STUN, the
# TCP port probe and the relay. The session then connects by whichever kind
# the two NATs allow first, in the order LAN, NPTT, NPTU, RELAY.
#
# The mapping is made right after the connect; the script prints when the
# first byte of a small request came through it (what a user waits for), and
# when the kinds settled (every kind before the carrying one failed).
#
#   sudo scripts/p2p-demo.sh [--nat CALLER:CALLEE] [--pause K,K] [--size MIB] [--build DIR] [--keep]
#     --nat C:C    matrix profiles of the desk's and the nas's homes: full-cone,
#                  restricted, port-restricted, symmetric, sequential, no-nat,
#                  same-lan
#     --pause K,K  tunnel kinds paused on both sides (0 NPTU, 1 RELAY, 2 LAN,
#                  3 NPTT); default 0,1,3 without --nat, none with it
#     --size MIB   the file (default 64)
#     --build DIR  default build/release, built when a program is missing
#     --keep       leave the namespaces and files for inspection
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
demo=p2p-demo
build="$here/build/release"
size=64
keep=0
nat=""
pause=""
pause_set=0
usage="usage: $0 [--nat CALLER:CALLEE] [--pause K,K] [--size MIB] [--build DIR] [--keep]"
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size="${2:-}"; shift 2 || { echo "$usage" >&2; exit 2; } ;;
    --build) build="$(realpath -m "${2:-}")"; shift 2 || { echo "$usage" >&2; exit 2; } ;;
    --nat) nat="${2:-}"; shift 2 || { echo "$usage" >&2; exit 2; } ;;
    --pause) pause="${2:-}"; pause_set=1; shift 2 || { echo "$usage" >&2; exit 2; } ;;
    --keep) keep=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
profiles="full-cone restricted port-restricted symmetric sequential no-nat same-lan"
if [ -n "$nat" ]; then
  caller_prof="${nat%%:*}"
  callee_prof="${nat#*:}"
  if [[ "$nat" != *:* ]] || [[ " $profiles " != *" $caller_prof "* ]] || [[ " $profiles " != *" $callee_prof "* ]]; then
    echo "$demo: --nat takes CALLER:CALLEE, each one of: $profiles" >&2
    exit 2
  fi
fi
[ "$pause_set" = 1 ] || { [ -n "$nat" ] || pause=0,1,3; }
if ! [[ "$pause" =~ ^([0-3](,[0-3])*)?$ ]]; then
  echo "$demo: --pause takes tunnel kinds 0-3 separated by commas" >&2
  exit 2
fi
if ! [[ "$size" =~ ^[0-9]+$ ]] || [ "$size" -lt 1 ]; then
  echo "$demo: --size takes a number of MiB" >&2
  exit 2
fi
# shellcheck source=lib/demo-netns.sh
. "$here/scripts/lib/demo-netns.sh"
if [ -n "$nat" ]; then
  demo_build_if_missing tolvanQvp2p_pro qvp_host qvtestsrv natlab stun_server natprobe_server turn_relay
  demo_nat_up "$caller_prof" "$callee_prof"
else
  demo_build_if_missing tolvanQvp2p_pro qvp_host qvtestsrv
  demo_netns_up
fi

api="http://127.0.0.1:16880"
user="admin:$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
get() {  # path; prints the reply body
  ip netns exec "$desk" curl -s --max-time 10 -u "$user" "$api$1"
}
show() {  # path as shown, path
  echo "$demo: GET $1 -> $(get "$2")"
}

if [ -n "$nat" ]; then
  echo "$demo: desk runs tolvanQvp2p_pro (API 127.0.0.1:16880), nas runs qvp_host --callee; servers on 203.0.113.10-12"
  demo_signalling --tls --turn 203.0.113.12:3478 --turn-pass "$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
  demo_nat_servers
  stun_addr=203.0.113.10:3478
else
  echo "$demo: desk 10.77.0.1 runs tolvanQvp2p_pro (API 127.0.0.1:16880), nas 10.77.0.2 runs qvp_host --callee"
  demo_signalling --tls
  stun_addr=10.77.0.1:3479
fi
demo_nas_services "$size"
echo "first" > "$work/www/first"
token="tok-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
callee_pause=()
[ -z "$pause" ] || callee_pause=(--pause "$pause")
demo_callee --tls-ca "$work/pki/ca.pem" --pubkey "$work/pki/sig_rsa.pub.pem" --token "$token" \
  "${callee_pause[@]}" --log "$work/nas.lib.log"

mkdir -p "$work/desk"
printf '%s\n' "$user" > "$work/desk/auth"
chmod 600 "$work/desk/auth"
cat > "$work/desk/config.ini" <<INI
[local]
peerid = desk
listen = 127.0.0.1:16880
refresh = 1
authfile = auth

[stun]
addr = $stun_addr

[sip]
addr = $sig_ip:4430
tls = 1
cert = ../pki/ca.pem
pubkey = ../pki/sig_rsa.pub.pem

[log]
lev = 2
path = desk.log
INI
ip netns exec "$desk" "$(demo_bin tolvanQvp2p_pro)" -c "$work/desk/config.ini" > "$work/daemon.out" 2>&1 &
demo_pids+=($!)
demo_wait_for "$work/desk/desk.log" "local server on: 127.0.0.1:16880" 100

registered=0
for _ in $(seq 1 100); do
  if [ "$(get /qvp/sipstate)" = '{"result":0,"state":1,"msg":"QVCS_CONNECTED"}' ]; then registered=1; break; fi
  sleep 0.1
done
if [ "$registered" != 1 ]; then
  echo "$demo: the daemon did not register: $(get /qvp/sipstate)" >&2
  exit 1
fi
echo "$demo: signalling $sig_ip:4430, TLS verified, nonce proof"
show /qvp/sipstate /qvp/sipstate
for k in ${pause//,/ }; do
  show "/qvc/tunnel/operate?tunnel=$k&action=pause" "/qvc/tunnel/operate?tunnel=$k&action=pause"
done
q="remote_peerid=nas&access_token=$token&aesmode=2&aeskey=256"
t_connect="$(date +%s%N)"
echo "$demo: GET /qvc/connect/add?remote_peerid=nas&access_token=***&aesmode=2&aeskey=256 -> $(get "/qvc/connect/add?$q")"

# The mapping at once: its port takes connections at once and carries them as
# soon as the session connects (by whichever kind comes first), so the first
# byte of a small request times what a user waits for after the connect.
reply="$(get "/qvc/mapping/add?remote_peerid=nas&dst_addr=127.0.0.1%3A8080")"
echo "$demo: GET /qvc/mapping/add?remote_peerid=nas&dst_addr=127.0.0.1%3A8080 -> $reply"
port="$(echo "$reply" | sed -n 's/.*"listen_port":\([0-9]*\).*/\1/p')"
if [ -z "$port" ]; then
  echo "$demo: no mapping" >&2
  exit 1
fi
if ! ip netns exec "$desk" curl -s -S -o "$work/first.txt" --max-time 60 "http://127.0.0.1:$port/first"; then
  echo "$demo: nothing came through the mapped port within 60 s" >&2
  exit 1
fi
first_ms=$(( ($(date +%s%N) - t_connect) / 1000000 ))
first_info="$(get "/qvp/peerinfo?remote_peerid=nas")"
first_kinds=""
for pair in 2:lan 3:nptt 0:nptu 1:relay; do
  [[ "$first_info" == *"\"${pair#*:}\":1"* ]] && first_kinds="$first_kinds${first_kinds:+,}$(echo "${pair#*:}" | tr a-z A-Z)"
done
echo "$demo: first byte through the mapped port $first_ms ms after the connect (connected then: ${first_kinds:-none})"

# The kind carrying: the first kind in the order LAN, NPTT, NPTU, RELAY that
# is connected (1) once every kind before it has failed (2) or is paused.
kind=""
for _ in $(seq 1 450); do
  info="$(get "/qvp/peerinfo?remote_peerid=nas")"
  for pair in 2:lan 3:nptt 0:nptu 1:relay; do
    k="${pair#*:}"
    [[ ",$pause," == *",${pair%%:*},"* ]] && continue
    if [[ "$info" == *"\"$k\":1"* ]]; then kind="$k"; break; fi
    [[ "$info" == *"\"$k\":2"* ]] || break
  done
  [ -n "$kind" ] && break
  sleep 0.1
done
if [ -z "$kind" ]; then
  echo "$demo: no tunnel connected: $info" >&2
  exit 1
fi
settle_ms=$(( ($(date +%s%N) - t_connect) / 1000000 ))
kind_name="$(echo "$kind" | tr a-z A-Z)"
echo "$demo: session desk -> nas connected by $kind_name"
echo "$demo: the kinds settled $settle_ms ms after the connect (each kind before $kind_name failed or paused)"

tunnel_bps="$(ip netns exec "$desk" curl -s -S -o "$work/via_tunnel.bin" -w '%{speed_download}' \
  "http://127.0.0.1:$port/file")"
direct_bps=""
[ -n "$nat" ] || direct_bps="$(ip netns exec "$desk" curl -s -S -o /dev/null -w '%{speed_download}' "http://10.77.0.2:8080/file")"
want="$(sha256sum < "$work/www/file" | cut -d' ' -f1)"
got="$(sha256sum < "$work/via_tunnel.bin" | cut -d' ' -f1)"
bytes="$(stat -c %s "$work/via_tunnel.bin")"
mbps() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
if [ "$want" != "$got" ]; then
  echo "$demo: curl http://127.0.0.1:$port/file: $bytes bytes, sha256 MISMATCH"
  exit 1
fi
echo "$demo: curl http://127.0.0.1:$port/file: $bytes bytes, sha256 ok"
if [ -n "$direct_bps" ]; then
  echo "$demo: goodput $(mbps "$tunnel_bps") MB/s through the tunnel ($kind_name, AES-GCM-256), $(mbps "$direct_bps") MB/s direct desk -> nas"
else
  echo "$demo: goodput $(mbps "$tunnel_bps") MB/s through the tunnel ($kind_name, AES-GCM-256)"
fi
echo "$demo: done"
