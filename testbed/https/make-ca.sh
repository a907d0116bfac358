#!/bin/sh
# Makes the testbed's throwaway certificates with openssl, into the folder
# given as the first argument:
#   ca.pem, ca.key              the test CA
#   server.pem, server.key      the server, for 127.0.0.1 and localhost, by the test CA
#   trust/ca.pem                a folder holding only the test CA
#                               (for --gnutls-dir-trust)
#   other-ca.pem                a second CA that nothing trusts
#   other-server.pem, .key      the same names, by the second CA
# EC keys keep it fast; nothing here is ever installed system-wide.
set -eu
out=${1:?usage: make-ca.sh <output folder>}
mkdir -p "$out/trust"
cd "$out"
ossl() { openssl "$@" 2>/dev/null; }

ca() {  # name, subject
  ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
server() {  # name, CA name
  ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$1.key" -out "$1.csr"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$1.ext"
  ossl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}

ca ca "Tolvan Test CA"
server server ca
ca other-ca "Untrusted Test CA"
server other-server other-ca
cp ca.pem trust/ca.pem
echo "certificates ready in $out"
