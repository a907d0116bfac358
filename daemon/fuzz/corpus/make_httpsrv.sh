#!/usr/bin/env bash
# Writes the seed inputs of httpsrv_fuzz: a count byte of cut positions, the
# 16-bit positions (little endian), then the request.
set -euo pipefail
cd "$(dirname "$0")"
seed() {  # name, cut bytes (count first), request
  { printf "$2"; printf '%b' "$3"; } > "httpsrv/$1"
}
A='Authorization: Basic YWRtaW46c2VjcmV0\r\n'
seed version '\x01\x05\x00' 'GET /qvp/version?x=1 HTTP/1.1\r\nHost: 127.0.0.1:16880\r\n\r\n'
seed connect_add '\x02\x10\x00\x30\x00' "GET /qvc/connect/add?remote_peerid=nas&access_token=tok%2D1&timeout=2&aesmode=2&aeskey=256&aesiv=12&aesaad=0&aestag=16 HTTP/1.1\r\n${A}\r\n"
seed mapping_add '\x00' "GET /qvc/mapping/add?remote_peerid=nas&dst_addr=127.0.0.1%3A5000&listen_port=7000 HTTP/1.1\r\n${A}\r\n"
seed mapping_del '\x00' "POST /qvc/mapping/del?listen_port=7000&remote_peerid=nas HTTP/1.1\r\nContent-Length: 4\r\n${A}\r\nbody"
seed netchanged '\x00' "GET /qvc/netchanged?net=2 HTTP/1.1\r\n${A}\r\n"
seed operate '\x00' "GET /qvc/tunnel/operate?tunnel=1&action=pause&remote_peerid=nas HTTP/1.1\r\n${A}\r\n"
seed speed '\x00' "GET /qvp/limit/speed?remote_peerid=nas&speed_kbps=-1 HTTP/1.1\r\n${A}\r\n"
seed peerinfo '\x00' 'GET /qvp/peerinfo?remote_peerid=nas HTTP/1.1\r\n\r\n'
seed bad_auth '\x00' 'GET /qvc/refresh?remote_peerid=nas HTTP/1.1\r\nAuthorization: bAsIc  YWRtaW46c2VjcmV=\r\n\r\n'
seed host_origin '\x00' 'GET /qvp/sipstate HTTP/1.1\r\nHost: localhost:16880\r\nOrigin: null\r\nSec-Fetch-Site: none\r\n\r\n'
seed bad_query '\x00' 'GET /qvp/peerinfo?remote_peerid=a%G1&remote_peerid=b HTTP/1.1\r\n\r\n'
seed two_requests '\x01\x20\x00' 'GET /qvp/version HTTP/1.1\r\n\r\nGET /qvp/version HTTP/1.1\r\n\r\n'
