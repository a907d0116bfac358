#!/usr/bin/env bash
# Writes the seed inputs of the fuzz targets. An http seed starts with the
# five bytes httpkg_fuzz.cpp reads first: two 16-bit cut positions (little
# endian) and a flags byte (1: body through the callback, 2: small limits).
set -euo pipefail
cd "$(dirname "$0")"
http() {  # name, flags byte, message
  { printf '\x10\x00\x40\x00'; printf "$2"; printf '%b' "$3"; } > "http/$1"
}
http control_connect_add '\x00' 'GET /qvc/connect/add?remote_peerid=P1&aes=1 HTTP/1.1\r\nHost: 127.0.0.1:16880\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\nUser-Agent: client/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n'
http post_body_callback '\x01' 'POST /qvp/limit/speed HTTP/1.1\r\nContent-Length: 27\r\nContent-Type: application/json\r\n\r\n{"peerid":"P1","speed":512}EXTRA'
http response_404 '\x00' 'HTTP/1.1 404 Not Found\r\nServer: qvch.httpsrv/2.0.1\r\nContent-Length: 2\r\n\r\n{}'
http small_limits '\x02' 'GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n'
http chunked '\x00' 'POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n'
http two_lengths '\x00' 'POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length : 3\r\n\r\nabc'
http leading_empty_lines '\x00' '\r\n\r\nGET / HTTP/1.1\r\nHost : x\r\nX-E:\r\n: v\r\n\r\n'
{ printf '\x00\x02\x05\x02\x00'; printf 'GET / HTTP/1.1\r\nX-Long: %s\r\n\r\n' "$(head -c 504 /dev/zero | tr '\0' v)"; } > http/long_line

printf '[local]\npeerid = Peer-1\nlisten = 127.0.0.1:16880\nappgroup = Z123456789.QVP2P\nrefresh = 1\n\n[stun]\naddr = stun.example:3479\n\n[sip]\naddr = sip.example%%3A443\ntls = 1\ncert = /usr/local/etc/ca.pem\npubkey = /usr/local/etc/pub.pem\n\n[report]\naddr = [::1]:446\ntls = 0\ncert = /c\n\n[log]\nlev=3 # note\nmaxsize = 10\npath = /tmp/qvp2p_http.log\n' > ini/full.ini
printf '\xef\xbb\xbf; comment\r\n# other\r\n[local\r\n=v\r\nk2=x\r\n[ sp ] key = "a\\tb\\"c" tail\r\nq = "open\r\nbs = "ab\\' > ini/odd.ini
printf '[local]\npeer\0id = abc\n[sip]\ntls = yes\n' > ini/refused.ini
cp ../../tests/fixtures/ini/crlf.ini ini/crlf.ini
