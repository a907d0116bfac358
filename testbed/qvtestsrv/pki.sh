#!/usr/bin/env bash
# Makes the test PKI of qvtestsrv in OUTDIR with openssl:
#   ca.pem/ca.key              the test CA
#   sig.pem/sig.key            sig.test, with DNS:sig.test, DNS:localhost,
#                              DNS:127.0.0.1 and IP:127.0.0.1 (mbed TLS 2.28
#                              compares a host text with dNSName entries only)
#   other.pem/other.key        other.test, from the same CA
#   expired.pem/expired.key    sig.test, expired yesterday
#   self.pem/self.key          sig.test, self-signed
#   other_ca.pem/other_ca.key  an unrelated CA
#   relay.pem/relay.key        relay.test, the TURN relay of the tests: DNS and
#                              IP entries for 127.0.0.1, 203.0.113.12 and
#                              203.0.113.13 (the NAT lab's relays)
#   sig_rsa.pem                2048-bit RSA private key of the nonce proof, with
#   sig_rsa.pub.pem            its public key as SubjectPublicKeyInfo and
#   sig_rsa.pkcs1.pub.pem      as PKCS#1
# Each further NAME is added to sig.pem (and expired.pem, self.pem) as a DNS
# entry, and also as an IP entry when it is an address, so a server on a
# namespace's address (203.0.113.10, 10.77.0.1) is verified by name.
# Usage: pki.sh OUTDIR [NAME]...
set -euo pipefail
out=${1:?usage: pki.sh OUTDIR [NAME]...}
shift
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qvtestsrv-pki.$$.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
# A 2048-bit key costs about a quarter of a second of processor time, and the
# labs make a PKI per case: the leaf certificates share one key. Each is still
# refused by its own flaw (name, date, issuer); the two CAs keep their own
# keys, so a certificate of one never verifies under the other.
key "$tmp/leaf.key"
ca() {  # name, subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
}
leaf() {  # name, common name, SAN list, days
  cp "$tmp/leaf.key" "$1.key"
  openssl req -new -key "$1.key" -out "$tmp/$1.csr" -subj "/CN=$2"
  printf 'subjectAltName=%s\nbasicConstraints=CA:false\nextendedKeyUsage=serverAuth\n' "$3" >"$tmp/$1.ext"
  openssl x509 -req -in "$tmp/$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -CAserial "$tmp/ca.srl" \
    -out "$1.pem" -days "$4" -extfile "$tmp/$1.ext" 2>/dev/null
}

sig_san="DNS:sig.test,DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1"
for name in "$@"; do
  case "$name" in
    *[!A-Za-z0-9.:-]* | "") echo "pki.sh: bad name: $name" >&2; exit 2 ;;
  esac
  sig_san="$sig_san,DNS:$name"
  if [[ "$name" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ || "$name" == *:* ]]; then sig_san="$sig_san,IP:$name"; fi
done
ca ca "qvtestsrv test CA"
leaf sig sig.test "$sig_san" 30
leaf other other.test "DNS:other.test" 30
leaf expired sig.test "$sig_san" -1
cp "$tmp/leaf.key" self.key
openssl req -x509 -new -key self.key -out self.pem -days 30 -subj "/CN=sig.test" -addext "subjectAltName=$sig_san"
ca other_ca "unrelated test CA"
leaf relay relay.test "DNS:relay.test,DNS:127.0.0.1,IP:127.0.0.1,DNS:203.0.113.12,IP:203.0.113.12,DNS:203.0.113.13,IP:203.0.113.13" 30

key sig_rsa.pem
openssl rsa -in sig_rsa.pem -pubout -out sig_rsa.pub.pem 2>/dev/null
openssl rsa -in sig_rsa.pem -RSAPublicKey_out -out sig_rsa.pkcs1.pub.pem 2>/dev/null
echo "pki.sh: test PKI in $out"
