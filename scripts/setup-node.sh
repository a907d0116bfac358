#!/usr/bin/env bash
# Makes sure node and its C++ headers are present for the script host addon.
#
# A node that ships its own headers (include/node under its prefix, as the
# official builds do) is used as it is. Only when node or its headers are
# missing are Debian's nodejs and libnode-dev installed (node 18, ABI 108):
# libnode-dev is never put over a node that has its own headers, since their
# files collide. The build follows whichever headers are found.
set -euo pipefail

node_headers() {  # prints the header folder of the node on PATH, if any
  local node real prefix
  node=$(command -v node) || return 1
  real=$(readlink -f "$node")
  prefix=$(dirname "$(dirname "$real")")
  [ -f "$prefix/include/node/node_version.h" ] || return 1
  echo "$prefix/include/node"
}

if dir=$(node_headers); then
  echo "setup-node.sh: using $(command -v node) ($(node --version)) with headers in $dir"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-node.sh: node or its headers are missing, and installing them needs root" >&2
  exit 1
fi

# A node without headers: only its headers are missing. Debian's libnode-dev
# matches only Debian's own node, so a foreign node without headers is left
# alone and reported.
if command -v node >/dev/null && ! dpkg -S "$(readlink -f "$(command -v node)")" >/dev/null 2>&1; then
  echo "setup-node.sh: $(command -v node) has no headers in include/node and is not Debian's;" \
       "install its headers (or remove it) and run again" >&2
  exit 1
fi

echo "setup-node.sh: installing Debian's nodejs and libnode-dev"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends nodejs libnode-dev
dir=$(node_headers) || { echo "setup-node.sh: still no node headers after the install" >&2; exit 1; }
echo "setup-node.sh: using $(command -v node) ($(node --version)) with headers in $dir"
