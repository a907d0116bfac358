# Shared part of the tunnel demos (sourced): two network namespaces joined by
# a veth pair, desk 10.77.0.1 and nas 10.77.0.2, the test signalling server
# on desk 10.77.0.1:4430, and the nas side's HTTP server and callee.
# The caller sets: demo (the message prefix), build (the build folder) and
# keep (1: leave namespaces and files for inspection).
#
#   demo_build_if_missing TARGET...   configures and builds $build when a program is missing
#   demo_netns_up                     namespaces $desk and $nas, folder $work, cleanup on exit
#   demo_wait_for FILE PATTERN TENTHS waits for a line in a program's output
#   demo_signalling [--tls]           qvtestsrv on desk (TLS with a PKI naming 10.77.0.1, RSA key)
#   demo_nas_services MIB             Python's HTTP server on nas 0.0.0.0:8080 serving $work/www/file
#   demo_callee ARGS...               qvp_host --callee on nas, id nas, forwarding to 127.0.0.1:8080

demo_tag="dm$$"
desk="${demo_tag}desk"
nas="${demo_tag}nas"
demo_pids=()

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
    cmake --build "$build" -j4 --target "$@" >/dev/null
  fi
}

demo_bin() {
  case "$1" in
    tolvanQvp2p_pro) echo "$build/daemon/tolvanQvp2p_pro" ;;
    qvp_host) echo "$build/qvp2p/core/qvp_host" ;;
    qvtestsrv) echo "$build/testbed/qvtestsrv/qvtestsrv" ;;
    tcpcheck) echo "$build/testbed/tcpcheck" ;;
    api_rate) echo "$build/bench/api_rate" ;;
  esac
}

demo_cleanup() {
  local p
  for p in "${demo_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${keep:-0}" = 1 ]; then
    echo "$demo: kept namespaces $desk $nas and folder $work"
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
  ip -n "$desk" addr add 10.77.0.1/24 dev eth0
  ip -n "$nas" addr add 10.77.0.2/24 dev eth0
  ip -n "$desk" link set eth0 up
  ip -n "$nas" link set eth0 up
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

demo_signalling() {
  local args=(--sig 10.77.0.1:4430)
  if [ "${1:-}" = "--tls" ]; then
    "$here/testbed/qvtestsrv/pki.sh" "$work/pki" 10.77.0.1 >/dev/null 2>&1
    args+=(--tls-cert "$work/pki/sig.pem" --tls-key "$work/pki/sig.key" --rsa-key "$work/pki/sig_rsa.pem")
  fi
  ip netns exec "$desk" "$(demo_bin qvtestsrv)" "${args[@]}" --events "$work/events.log" > "$work/srv.out" 2>&1 &
  demo_pids+=($!)
  demo_wait_for "$work/srv.out" "qvtestsrv: ready" 100
}

demo_nas_services() {
  mkdir -p "$work/www"
  head -c "$(($1 * 1048576))" /dev/urandom > "$work/www/file"
  ip netns exec "$nas" python3 -u -m http.server 8080 --bind 0.0.0.0 --directory "$work/www" \
    > "$work/http.out" 2>&1 &
  demo_pids+=($!)
  demo_wait_for "$work/http.out" "Serving HTTP" 100
}

demo_callee() {
  ip netns exec "$nas" "$(demo_bin qvp_host)" --sip 10.77.0.1:4430 --stun 10.77.0.1 --callee --id nas \
    --forward 127.0.0.1:8080 "$@" > "$work/nas.out" 2>&1 &
  demo_pids+=($!)
  demo_wait_for "$work/nas.out" "qvp_host: start 0" 100
}
