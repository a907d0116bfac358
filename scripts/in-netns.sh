#!/usr/bin/env bash
# Runs a command in a fresh network namespace whose only interface is lo,
# with 127.0.0.1 and 10.200.0.1/32 on it. glibc's AI_ADDRCONFIG does not count
# 127.0.0.1 as a configured IPv4 address, so the second address lets
# getaddrinfo("localhost") answer inside the namespace.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root for a network namespace" >&2
  exit 1
fi
if [ "${TOLVAN_IN_NETNS:-}" != "1" ]; then
  export TOLVAN_IN_NETNS=1
  exec unshare -n -- "$0" "$@"
fi
ip link set lo up
ip addr add 10.200.0.1/32 dev lo
exec "$@"
