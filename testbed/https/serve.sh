#!/bin/sh
# Runs the testbed for a user, in the foreground, on 127.0.0.1:8080 (http)
# and 127.0.0.1:8443 (https), serving the engine tests' media (made on first
# use) with a throwaway CA. Stop it with Ctrl-C.
#   ./testbed/https/serve.sh [media folder]
# Trust the CA in the player with --gnutls-dir-trust=<folder>/trust.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
media=${1:-$top/build/testbed-media}
certs=$top/build/testbed-certs
[ -f "$media/clip.mp4" ] || "$top/vur/tests/fixtures/make-media.sh" "$media"
[ -f "$certs/server.pem" ] || "$here/make-ca.sh" "$certs"
echo "http://127.0.0.1:8080/  https://127.0.0.1:8443/  (CA: $certs/trust)"
exec python3 "$here/server.py" --bind 127.0.0.1 --port 8080 --tls-port 8443 \
  --cert "$certs/server.pem" --key "$certs/server.key" --root "$media"
