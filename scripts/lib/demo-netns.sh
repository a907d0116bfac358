# Shared part of the tunnel demos (sourced): two network namespaces joined by
# a veth pair, desk 10.77.0.1 and nas 10.77.0.2, the test signalling server
# on desk 10.77.0.1:4430, and the nas side's HTTP server and callee.
# The caller sets: demo (the message prefix), build (the build folder) and
# keep (1: leave namespaces and files for inspection). Addresses: $desk_ip and
# $nas_ip (the two hosts), $sig_ip (the signalling server).
#
#   demo_build_if_missing PROGRAM...  configures and builds $build when a program is missing
#   demo_netns_up                     namespaces $desk and $nas, folder $work, cleanup on exit
#   demo_nat_up CALLER CALLEE         the same as two NAT lab homes (natlab up), servers' side $sig_ns
#   demo_wait_for FILE PATTERN TENTHS waits for a line in a program's output
#   demo_signalling [--tls]           qvtestsrv on desk (TLS with a PKI naming 10.77.0.1, RSA key)
#   demo_nas_services MIB [ADDR]      Python's HTTP server on nas ADDR:8080 (default 0.0.0.0) serving $work/www/file
#   demo_callee ARGS...               qvp_host --callee on nas, id nas, forwarding to 127.0.0.1:8080

demo_tag="dm$$"
desk="${demo_tag}desk"
nas="${demo_tag}nas"
demo_pids=()
# Where the signalling server runs, and its address (demo_nat_up moves it to pub).
sig_ns="$desk"
desk_ip=10.77.0.1
nas_ip=10.77.0.2
sig_ip="$desk_ip"
demo_lab=""

demo_build_if_missing() {
  local missing=0 t
  for t in "$@"; do
    [ -x "$(demo_bin "$t")" ] || missing=1
  done
  if [ "$missing" = 1 ]; then
    echo "$demo: building $* in $build"
    # A new tree is a release tree; an existing one keeps its settings.
    if [ ! -f "$build/CMakeCache.txt" ]; then
      cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    local targets=()
    for t in "$@"; do targets+=("$(demo_target "$t")"); done
    if ! cmake --build "$build" -j4 --target "${targets[@]}" >"$build/$demo-build.log" 2>&1; then
      echo "$demo: building ${targets[*]} in $build failed; see $build/$demo-build.log" >&2
      tail -5 "$build/$demo-build.log" >&2
      exit 1
    fi
    for t in "$@"; do
      if [ ! -x "$(demo_bin "$t")" ]; then
        echo "$demo: $(demo_bin "$t") is missing after the build" >&2
        exit 1
      fi
    done
  fi
}

# The build target of a program (the program natlab is the target natlab_cli;
# the target natlab is the library).
demo_target() {
  case "$1" in
    natlab) echo natlab_cli ;;
    *) echo "$1" ;;
  esac
}

demo_bin() {
  case "$1" in
    tolvanQvp2p_pro) echo "$build/daemon/tolvanQvp2p_pro" ;;
    qvp_host) echo "$build/qvp2p/core/qvp_host" ;;
    qvtestsrv) echo "$build/testbed/qvtestsrv/qvtestsrv" ;;
    tcpcheck) echo "$build/testbed/tcpcheck" ;;
    api_rate) echo "$build/bench/api_rate" ;;
    lan_bench) echo "$build/bench/lan/lan_bench" ;;
    natlab) echo "$build/testbed/natlab" ;;
    stun_server) echo "$build/testbed/stun_server" ;;
    natprobe_server) echo "$build/testbed/natprobe_server" ;;
    turn_relay) echo "$build/tplib/nat/turn_relay" ;;
  esac
}

demo_cleanup() {
  local p
  for p in "${demo_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${keep:-0}" = 1 ]; then
    echo "$demo: kept namespaces $desk $nas${demo_lab:+ (lab $demo_lab: natlab down --prefix $demo_lab)} and folder $work"
    return
  fi
  if [ -n "$demo_lab" ]; then
    "$(demo_bin natlab)" down --prefix "$demo_lab" || true
    rm -rf "$work"
    return
  fi
  ip netns del "$desk" 2>/dev/null || true
  ip netns del "$nas" 2>/dev/null || true
  rm -rf "$work"
}

demo_netns_up() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$demo: needs root (network namespaces)" >&2
    exit 1
  fi
  work="$(mktemp -d "/tmp/$demo-$$-XXXX")"
  trap demo_cleanup EXIT
  ip netns add "$desk"
  ip netns add "$nas"
  ip -n "$desk" link add eth0 type veth peer name eth0 netns "$nas"
  ip -n "$desk" link set lo up
  ip -n "$nas" link set lo up
  ip -n "$desk" addr add "$desk_ip/24" dev eth0
  ip -n "$nas" addr add "$nas_ip/24" dev eth0
  ip -n "$desk" link set eth0 up
  ip -n "$nas" link set eth0 up
}

demo_nat_up() {  # caller profile, callee profile
  if [ "$(id -u)" -ne 0 ]; then
    echo "$demo: needs root (network namespaces)" >&2
    exit 1
  fi
  work="$(mktemp -d "/tmp/$demo-$$-XXXX")"
  demo_lab="$demo_tag"
  trap demo_cleanup EXIT
  local facts
  facts="$("$(demo_bin natlab)" up --prefix "$demo_lab" --caller "$1" --callee "$2")" || exit 1
  local pub_ns caller_ns callee_ns caller_ip callee_ip caller_wan callee_wan
  pub_ns="$(sed -n 's/^pub_ns=//p' <<<"$facts")"
  caller_ns="$(sed -n 's/^caller_ns=//p' <<<"$facts")"
  callee_ns="$(sed -n 's/^callee_ns=//p' <<<"$facts")"
  caller_ip="$(sed -n 's/^caller_ip=//p' <<<"$facts")"
  callee_ip="$(sed -n 's/^callee_ip=//p' <<<"$facts")"
  caller_wan="$(sed -n 's/^caller_wan=//p' <<<"$facts")"
  callee_wan="$(sed -n 's/^callee_wan=//p' <<<"$facts")"
  desk="$caller_ns"
  nas="$callee_ns"
  desk_ip="$caller_ip"
  nas_ip="$callee_ip"
  sig_ns="$pub_ns"
  sig_ip=203.0.113.10
  echo "$demo: desk $caller_ip (public $caller_wan) in a $1 home, nas $callee_ip (public $callee_wan) in a $2 home"
  # The relay's address beside the servers' two.
  ip -n "$sig_ns" addr add 203.0.113.12/24 dev br0
}

# STUN (UDP), the TCP port probe and the relay in pub (after demo_signalling,
# whose PKI names the relay).
demo_nat_servers() {
  ip netns exec "$sig_ns" "$(demo_bin stun_server)" --primary 203.0.113.10:3478 --alternate 203.0.113.11:3479 \
    > "$work/stun.out" 2>&1 &
  demo_pids+=($!)
  demo_wait_for "$work/stun.out" "stun_server ready" 100
  ip netns exec "$sig_ns" "$(demo_bin natprobe_server)" --listen 203.0.113.10:3478 --listen 203.0.113.11:3479 \
    --listen 203.0.113.10:3479 > "$work/natprobe.out" 2>&1 &
  demo_pids+=($!)
  demo_wait_for "$work/natprobe.out" "natprobe_server ready" 100
  ip netns exec "$sig_ns" "$(demo_bin turn_relay)" --listen 203.0.113.12:3478 --tls-listen 203.0.113.12:5349 \
    --tls-cert "$work/pki/relay.pem" --tls-key "$work/pki/relay.key" > "$work/relay.out" 2>&1 &
  demo_pids+=($!)
  demo_wait_for "$work/relay.out" "turn_relay ready" 100
}

demo_wait_for() {
  local _
  for _ in $(seq 1 "$3"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$demo: timed out waiting for '$2' in $(basename "$1")" >&2
  cat "$1" >&2 || true
  exit 1
}

demo_signalling() {  # [--tls] [more qvtestsrv arguments]
  local args=(--sig "$sig_ip:4430")
  if [ "${1:-}" = "--tls" ]; then
    shift
    "$here/testbed/qvtestsrv/pki.sh" "$work/pki" "$sig_ip" >/dev/null 2>&1
    args+=(--tls-cert "$work/pki/sig.pem" --tls-key "$work/pki/sig.key" --rsa-key "$work/pki/sig_rsa.pem")
  fi
  args+=("$@")
  ip netns exec "$sig_ns" "$(demo_bin qvtestsrv)" "${args[@]}" --events "$work/events.log" > "$work/srv.out" 2>&1 &
  demo_pids+=($!)
  demo_wait_for "$work/srv.out" "qvtestsrv: ready" 100
}

demo_nas_services() {  # MiB [bind address]
  mkdir -p "$work/www"
  head -c "$(($1 * 1048576))" /dev/urandom > "$work/www/file"
  ip netns exec "$nas" python3 -u -m http.server 8080 --bind "${2:-0.0.0.0}" --directory "$work/www" \
    > "$work/http.out" 2>&1 &
  demo_pids+=($!)
  demo_wait_for "$work/http.out" "Serving HTTP" 100
}

demo_callee() {
  ip netns exec "$nas" "$(demo_bin qvp_host)" --sip "$sig_ip:4430" --stun "$sig_ip" --callee --id nas \
    --forward 127.0.0.1:8080 "$@" > "$work/nas.out" 2>&1 &
  demo_pids+=($!)
  demo_wait_for "$work/nas.out" "qvp_host: start 0" 100
}
