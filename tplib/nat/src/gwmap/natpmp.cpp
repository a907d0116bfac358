// NAT-PMP mapping requests: one datagram to port 5351 of the gateway, one
// answer checked against the request, and a one-shot deadline 500 ms after
// the request was sent (ignored datagrams do not extend it). Worker thread.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "nat_internal.h"
#include "tp_gwmap.h"
#include "tp_log.h"
#include "tpconn.h"

namespace {

constexpr uint16_t k_pmp_port = 5351;
constexpr int k_deadline_ms = 500;
// Counts the requests that were sent, from 0. natpmp_add returns the number and the callback gets
// the same one.
std::atomic<int> g_seqno{0};

// The deadline timer of each request rides in the state's allocation.
struct natpmp_req {
  // Must stay the first member: natpmp_del casts the info pointer back to the whole request.
  natpmp_info_t info;
  et_t *timer;
};

// Network byte order: the bytes 0x14 0xE7 give 0x14E7, which is 5351.
uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Works at any stage of creation, because null events and an fd of -1 are skipped. It frees r, so
// the caller must not touch the request afterwards.
void release(natpmp_req *r) {
  if (r->timer) et_del(r->timer);
  r->timer = nullptr;
  if (r->info.et) et_del(r->info.et);
  r->info.et = nullptr;
  if (r->info.fd >= 0) close(r->info.fd);
  r->info.fd = -1;
  free(r);
}

// The single end of a request that was sent: on_socket and on_deadline both come here, and r is
// gone when it returns.
void finish(natpmp_req *r, int result) {
  // Stop both events before the callback, so that nothing fires again.
  if (r->timer) et_del(r->timer);
  r->timer = nullptr;
  if (r->info.et) et_del(r->info.et);
  r->info.et = nullptr;
  // The info is valid only during the callback, since release frees it right after. The callback
  // must therefore not pass it to natpmp_del.
  if (r->info.cb) r->info.cb(r->info.seqno, result, r->info.user_data, &r->info);
  release(r);
}

// Also ends a request whose datagrams were all ignored, as on_socket leaves the timer running for
// those. The result is 3, the same as for a socket error.
void on_deadline(et_t *, int, void *user, uint32_t) {
  auto *r = static_cast<natpmp_req *>(user);
  TPLOG(LOGLEV_WARN, "pmp: seqno=%d no answer from the gateway", r->info.seqno);
  finish(r, 3);
}

void on_socket(et_t *, int fd, void *user, uint32_t event) {
  auto *r = static_cast<natpmp_req *>(user);
  if (!(event & ET_READ)) {
    TPLOG(LOGLEV_WARN, "pmp: seqno=%d socket error", r->info.seqno);
    finish(r, 3);
    return;
  }
  uint8_t buf[32];
  sockaddr_in from;
  socklen_t fl = sizeof from;
  // A mapping answer is 16 bytes, so the buffer has room to spare; a longer datagram is cut to 32
  // bytes.
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
  if (n < 0) {
    TPLOG(LOGLEV_WARN, "recvfrom failed, errno=%d, %s", errno, strerror(errno));
    return;
  }
  // The socket is not connected, so it takes datagrams from anyone. Both addresses are compared in
  // network order, while the port is converted first.
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != r->info.gw || ntohs(from.sin_port) != k_pmp_port) {
    TPLOG(LOGLEV_WARN, "recvfrom unknown address, ip=%u, gw=%u", from.sin_addr.s_addr, r->info.gw);
    return;
  }
  uint16_t eport = 0;
  uint32_t lifetime = 0;
  int result = natpmp_check_answer(buf, static_cast<int>(n), r->info.proto, r->info.iport, &eport, &lifetime);
  if (result < 0) {
    TPLOG(LOGLEV_WARN, "pmp: seqno=%d short answer ignored: %d bytes", r->info.seqno, static_cast<int>(n));
    return;
  }
  if (result == 0) {
    // The gateway may grant another external port than the one asked for, so the callback must
    // read the port from the info and not reuse its own.
    r->info.eport = eport;
    r->info.lifetime = static_cast<int>(lifetime);
  }
  TPLOG(LOGLEV_INFO, "pmp.resp: seqno:%u, %u->%u, opcode:%u, lifetime=%u, result=%d",
        static_cast<unsigned>(r->info.seqno), r->info.iport, r->info.eport, buf[1], lifetime, result);
  finish(r, result);
}

}  // namespace

// Fields are big-endian at fixed offsets, with bytes 2 and 3 reserved as zero. An internal port of
// 8000 (0x1F40) becomes 0x1F in byte 4 and 0x40 in byte 5.
extern "C" int natpmp_build_request(uint8_t out[12], int proto, uint16_t iport, uint16_t eport, uint32_t lifetime) {
  out[0] = 0;
  out[1] = static_cast<uint8_t>(proto);
  out[2] = out[3] = 0;
  out[4] = static_cast<uint8_t>(iport >> 8);
  out[5] = static_cast<uint8_t>(iport);
  out[6] = static_cast<uint8_t>(eport >> 8);
  out[7] = static_cast<uint8_t>(eport);
  out[8] = static_cast<uint8_t>(lifetime >> 24);
  out[9] = static_cast<uint8_t>(lifetime >> 16);
  out[10] = static_cast<uint8_t>(lifetime >> 8);
  out[11] = static_cast<uint8_t>(lifetime);
  return 12;
}

extern "C" int natpmp_check_answer(const uint8_t *d, int len, int proto, uint16_t iport, uint16_t *eport,
                                   uint32_t *lifetime) {
  if (!d || len < 8) return -1;
  if (d[0] != 0) return 1;
  // An answer carries the request's opcode plus 128, so a request with proto 1 expects 129.
  if (d[1] != 128 + proto) return 5;
  int code = rd16(d + 2);
  // An error answer may be as short as 8 bytes, so the code is returned before the 16-byte check
  // and before any mapping field is read.
  if (code != 0) return code;
  if (len < 16 || rd16(d + 8) != iport) return 5;
  if (eport) *eport = rd16(d + 10);
  if (lifetime) *lifetime = rd32(d + 12);
  return 0;
}

extern "C" int natpmp_add(natpmp_params_t *p) {
  if (!p) return -1;
  uint32_t gw = p->gw;
  // The routing table is asked only when the caller names no gateway. gw stays in network order
  // from here to the socket address.
  if (gw == 0 && yk_dev_get_default_gateway(&gw) != 0) gw = 0;
  if (gw == 0) {
    TPLOG(LOGLEV_WARN, "invalid gateway: %u", gw);
    return -1;
  }
  auto *r = static_cast<natpmp_req *>(calloc(1, sizeof(natpmp_req)));
  if (!r) return -1;
  // calloc leaves fd at 0, which is a valid descriptor. It must be -1 before any call of release,
  // or release would close descriptor 0.
  r->info.fd = -1;
  r->info.iport = p->iport;
  // An external port of 0 asks for the same number as the internal port.
  r->info.eport = p->eport ? p->eport : p->iport;
  r->info.proto = p->proto;
  r->info.gw = gw;
  r->info.lifetime = p->lifetime;
  r->info.cb = p->cb;
  r->info.user_data = p->user_data;
  r->info.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (r->info.fd < 0) {
    TPLOG(LOGLEV_WARN, "invalid gateway: %u (socket failed, errno=%d)", gw, errno);
    release(r);
    return -1;
  }
  r->info.et = et_new(g_ctx.ev, r->info.fd, ET_READ, -1, on_socket, r);
  r->timer = r->info.et ? etimer_create(g_ctx.ev, ET_ONESHOT, k_deadline_ms, on_deadline, r) : nullptr;
  if (!r->info.et || !r->timer) {
    TPLOG(LOGLEV_WARN, "invalid gateway: %u (no event)", gw);
    release(r);
    return -1;
  }
  uint8_t req[12];
  natpmp_build_request(req, r->info.proto, r->info.iport, r->info.eport, static_cast<uint32_t>(r->info.lifetime));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(k_pmp_port);
  to.sin_addr.s_addr = gw;
  if (sendto(r->info.fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != sizeof req) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
    TPLOG(LOGLEV_WARN, "send to %s failed, errno=%d", ip, errno);
    release(r);
    return -1;
  }
  // Taken after the send, so a failed request uses up no number. The failures above return -1
  // without running the callback.
  r->info.seqno = g_seqno.fetch_add(1);
  TPLOG(LOGLEV_INFO, "pmp.req: seqno=%d, %u->%u, proto:%d, gw:%u, lifetime:%u", r->info.seqno, r->info.iport,
        r->info.eport, r->info.proto, gw, static_cast<unsigned>(r->info.lifetime));
  return r->info.seqno;
}

// Drops a pending request without running its callback.
extern "C" void natpmp_del(natpmp_info_t *info) {
  if (!info) return;
  release(reinterpret_cast<natpmp_req *>(info));
}
