#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: when all of
# them are installed it changes nothing and does not refresh the package lists.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: must run as root (it installs Debian packages)" >&2
  exit 1
fi

"$here/setup-node.sh"

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/debian-packages.txt" | grep -v '^$')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The NAT lab starts stund, turnserver and miniupnpd itself, inside its namespaces. A
# package install may have started them in the machine's own namespace: stop
# them there, and keep them from starting at boot.
stop_nat_lab_servers() {
  for svc in coturn stun; do
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      systemctl disable --now "$svc.service" >/dev/null 2>&1 || true
    elif [ -x "/etc/init.d/$svc" ]; then
      "/etc/init.d/$svc" stop >/dev/null 2>&1 || true
      update-rc.d "$svc" disable >/dev/null 2>&1 || true
    fi
  done
  local self_ns pid
  self_ns=$(readlink /proc/self/ns/net)
  for prog in turnserver stund miniupnpd; do
    for pid in $(pgrep -x "$prog" || true); do
      if [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$self_ns" ]; then
        kill "$pid" 2>/dev/null || true
      fi
    done
  done
}

if [ ${#missing[@]} -eq 0 ]; then
  stop_nat_lab_servers
  exit 0
fi

echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
stop_nat_lab_servers
