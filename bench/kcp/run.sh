#!/usr/bin/env bash
# Runs the transport benchmark matrix inside a network namespace of its own
# (loopback only) and prints a table and one JSON line per row.
#
#   run.sh [--smoke] [--fast] [--secs S] [--reps N] [--bin PATH]
#
# --bin     default build/release/bench/kcp/kcp_bench, else build/test's;
#           built in build/release when neither exists.
#
# --smoke   1 s per row, one repetition, and only rows that together take
#           every tunnel, loss, protection and window value at least once;
#           fails only when a row does not complete with verified bytes (no
#           figure is judged).
# --fast    also runs every row with nodelay 1, fastresend 2, minrto 10.
set -euo pipefail

secs=5
reps=3
smoke=0
fast=0
bin=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --smoke) smoke=1; secs=1; reps=1 ;;
    --fast) fast=1 ;;
    --secs) secs="$2"; shift ;;
    --reps) reps="$2"; shift ;;
    --bin) bin="$2"; shift ;;
    --inside) inside=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z "$bin" ]]; then
  # The quick start's release tree, else the test tree; built in the release
  # tree when neither has it.
  top="$(cd "$here/../.." && pwd)"
  for b in "$top/build/release/bench/kcp/kcp_bench" "$top/build/test/bench/kcp/kcp_bench"; do
    [[ -x "$b" ]] && bin="$b" && break
  done
  if [[ -z "$bin" ]]; then
    echo "kcp bench: building kcp_bench in build/release" >&2
    [[ -f "$top/build/release/CMakeCache.txt" ]] ||
      cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$top/build/release" -j4 --target kcp_bench >/dev/null
    bin="$top/build/release/bench/kcp/kcp_bench"
  fi
fi
[[ -x "$bin" ]] || { echo "kcp_bench not found; pass --bin" >&2; exit 2; }

# Re-enter inside a fresh network namespace: nothing leaves loopback.
if [[ -z "${inside:-}" ]]; then
  args=(--secs "$secs" --reps "$reps" --bin "$bin")
  [[ $smoke == 1 ]] && args+=(--smoke)
  [[ $fast == 1 ]] && args+=(--fast)
  exec unshare --net -- bash -c 'ip link set lo up && exec "$0" --inside "$@"' "$0" "${args[@]}"
fi

median() { sort -g | awk '{v[NR]=$1} END {print (NR ? v[int((NR+1)/2)] : 0)}'; }
field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p"; }

reference_failed() { echo "kcp bench: the $1 reference run failed" >&2; exit 1; }
ref_tcp=$("$bin" ref-tcp --secs "$secs" | field MBps) || reference_failed "raw TCP"
ref_udp=$("$bin" ref-udp --secs "$secs" | field MBps) || reference_failed "raw UDP"
ref_aes=$("$bin" ref-aes --secs "$secs") || reference_failed "AES"
ref_gcm=$(echo "$ref_aes" | field gcm128_MBps)
ref_ecb=$(echo "$ref_aes" | field ecb128_MBps)
echo "{\"ref\":\"raw_tcp_16k\",\"MBps\":$ref_tcp}"
echo "{\"ref\":\"raw_udp_1400\",\"MBps\":$ref_udp}"
echo "$ref_aes"

rows=()
if [[ $smoke == 1 ]]; then
  rows=("udp 0 off 128 0" "udp 1 ecb 512 0" "udp 5 gcm 128 0" "tcp 0 gcm 512 0" "tcp 0 ecb 128 0"
        "tcp 0 off 512 0")
  [[ $fast == 1 ]] && rows+=("udp 5 gcm 512 1" "tcp 0 off 128 1")
fi
for tunnel in udp tcp; do
  [[ $smoke == 1 ]] && break
  losses="0 1 5"
  [[ $tunnel == tcp ]] && losses="0"
  for loss in $losses; do
    for aes in off ecb gcm; do
      for wnd in 128 512; do
        rows+=("$tunnel $loss $aes $wnd 0")
        [[ $fast == 1 ]] && rows+=("$tunnel $loss $aes $wnd 1")
      done
    done
  done
done

failed=0
table=$(mktemp)
printf '%-4s %4s %4s %4s %4s | %9s %8s %8s %8s %8s | %6s %6s | %8s %8s | %9s %9s %9s\n' \
  tun loss aes wnd fast goodput p50ms p95ms p99ms maxms wire/B retx rttms bound raw_tcp raw_udp aes_ceil >"$table"
for row in "${rows[@]}"; do
  read -r tunnel loss aes wnd f <<<"$row"
  outs=()
  for ((i = 0; i < reps; i++)); do
    extra=()
    [[ $f == 1 ]] && extra+=(--fast)
    if out=$("$bin" row --tunnel "$tunnel" --loss "$loss" --aes "$aes" --wnd "$wnd" --secs "$secs" "${extra[@]}"); then
      :
    else
      failed=1
    fi
    echo "$out"
    [[ "$(echo "$out" | field ok)" == 1 ]] || failed=1
    outs+=("$out")
  done
  med() { for o in "${outs[@]}"; do echo "$o" | field "$1"; done | median; }
  ceil="-"
  [[ $aes == gcm ]] && ceil=$ref_gcm
  [[ $aes == ecb ]] && ceil=$ref_ecb
  printf '%-4s %4s %4s %4s %4s | %9s %8s %8s %8s %8s | %6s %6s | %8s %8s | %9s %9s %9s\n' \
    "$tunnel" "$loss" "$aes" "$wnd" "$f" "$(med goodput_MBps)" "$(med p50_ms)" "$(med p95_ms)" "$(med p99_ms)" \
    "$(med max_ms)" "$(med wire_per_payload)" "$(med retrans_ratio)" "$(med idle_rtt_ms)" \
    "$(med window_bound_MBps)" "$ref_tcp" "$ref_udp" "$ceil" >>"$table"
done
echo
cat "$table"
rm -f "$table"
exit $failed
