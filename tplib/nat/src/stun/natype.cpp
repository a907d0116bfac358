// NAT type detection: tests I, II, I' and III of RFC 3489 on one UDP socket,
// answers matched to the test that asked for them.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "nat_internal.h"
#include "sock.h"
#include "stun_codec.h"
#include "tp_adns.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_natype.h"
#include "tpconn.h"
#include "yk_util.h"

namespace {

// Finds out what kind of NAT the host sits behind by asking a STUN server from one socket and
// judging which answers get through. tp_get_natype sets up the state and a DNS query, on_dns
// stores the server address, and start_udp opens the socket and begins test I. A test ends in
// on_answer, or in on_wait_over when its sends are used up, and either one starts the next test or
// calls finish. The natype_priv behind the handle is shared by all steps. finish reports the
// result and frees it, so nothing may use p after that call.
enum test_no { k_test1 = 0, k_test2 = 1, k_test1b = 2, k_test3 = 3 };

// Allocated with calloc and released with free, so it must stay plain data for which all zeros is
// a valid start.
struct natype_priv {
  tphnd_t *hnd;
  ipaddr_t server;
  // The server's second address, learned from the answer to test I. Test I' is sent to it, and
  // answers to test II are expected from it.
  ipaddr_t changed;
  ipaddr_t mapped;
  ipaddr_t source;
  bool have_changed;
  ipaddr_t locals[NATYPE_MAX_LOCAL];
  int nlocals;
  tphnd_t *query;
  int count;  // transmissions of the test in progress
  // True when the server sees one of the host's own addresses, which means no address translation
  // on the way.
  bool mapped_local;
  int test;
  // One id for each transmission of the current test, so a late answer to the first send still
  // counts after a resend. Only the first count entries are valid.
  uint8_t tids[NATYPE_MAX_SENDS][STUN_TID_LEN];
  tp_natype_cb cb;
};

natype_list_ifaddr_fn s_list_ifaddr = sock_list_ifaddr;
// Detections in progress: raised once the DNS query has started, lowered in finish.
int s_live = 0;

const char *nm(const natype_priv *p) { return p->hnd->name ? p->hnd->name : ""; }

natype_priv *priv_of(void *ud) {
  auto *h = static_cast<tphnd_t *>(ud);
  return static_cast<natype_priv *>(h->priv);
}

// Reports the result and releases everything of the detection.
void finish(natype_priv *p, int natype) {
  char ip[SOCK_IPV4_STRLEN] = "0.0.0.0";
  uint32_t port = 0;
  if (p->mapped.address.ipv4 != 0) {
    sock_addr_get_ip(&p->mapped, ip);
    port = sock_addr_get_port(&p->mapped);
  }
  TPLOG(LOGLEV_INFO, "cur-natype=%d, mapped_addr=%s:%u", natype, ip, (unsigned)port);
  tphnd_t *h = p->hnd;
  tphnd_addr_t local{nullptr, (uint32_t)h->bind_port};
  tphnd_addr_t mapped{ip, port};
  tp_natype_cb cb = p->cb;
  void *ud = h->user_data;
  if (p->query) tphnd_destroy(p->query);
  p->query = nullptr;
  --s_live;
  // The addresses passed here live on this stack frame and the handle goes away right after, so
  // the callback must copy what it wants to keep.
  cb(natype, &local, &mapped, ud);
  // Cleared before the free, so a callback that still reaches the handle gets null from priv_of
  // and returns.
  h->priv = nullptr;
  free(p);
  tphnd_destroy(h);
}

const ipaddr_t *destination(const natype_priv *p) {
  return p->test == k_test1b ? &p->changed : &p->server;
}

void on_wait_over(et_t *, int, void *ud, uint32_t);

void send_test(natype_priv *p) {
  st_msg_t m{};
  m.msg_class = STUN_CLASS_REQUEST;
  m.msg_method = STUN_METHOD_BINDING;
  st_generate_transcation(m.tid);
  m.change_ip = p->test == k_test2;
  m.change_port = p->test == k_test2 || p->test == k_test3;
  // count must be below NATYPE_MAX_SENDS here. start_test resets it to 0 and on_wait_over checks
  // it before each resend.
  memcpy(p->tids[p->count], m.tid, STUN_TID_LEN);
  ++p->count;
  uint8_t buf[1024];
  // The writer returns the space left, not the length: 996 left of 1024 means a message of 28
  // bytes.
  int left = st_write_rfc3489_msg(buf, sizeof buf, &m);
  if (left > 0) {
    int sent = 0, err = 0;
    const ipaddr_t *to = destination(p);
    if (sock_sendto2(p->hnd->fd, buf, (int)sizeof buf - left, to, &sent, &err) != 0) {
      TPLOG(LOGLEV_WARN, "name:%s sendto %s failed, errno=%d", nm(p), sock_addr_to_string(to, nullptr, 0), err);
    }
  }
  // Armed even when the send failed, so a local send error is treated like a lost packet and tried
  // again.
  tpconn_info_start_refresh_timer(p->hnd, on_wait_over, NATYPE_WAIT_MS);
}

void start_test(natype_priv *p, int test) {
  p->test = test;
  p->count = 0;
  send_test(p);
}

void on_wait_over(et_t *, int, void *ud, uint32_t) {
  natype_priv *p = priv_of(ud);
  if (!p) return;
  // Silence means something only after all sends are used up; until then the same test is repeated
  // with a new id.
  if (p->count < NATYPE_MAX_SENDS) {
    send_test(p);
    return;
  }
  switch (p->test) {
    case k_test1:
      finish(p, NATYPE_BLOCKED);
      return;
    case k_test2:
      // Nothing came from the changed address. With an untranslated address a firewall must be
      // dropping it; behind a NAT, test I' has to tell the remaining kinds apart.
      if (p->mapped_local) {
        finish(p, NATYPE_SYMMETRIC_FIREWALL);
      } else if (!p->have_changed) {
        TPLOG(LOGLEV_WARN, "natype: no changed address, test I' impossible");
        finish(p, NATYPE_UNKNOWN);
      } else {
        start_test(p, k_test1b);
      }
      return;
    case k_test1b:
      finish(p, NATYPE_BLOCKED);
      return;
    default:
      // Test III went unanswered: a packet from the known address but a new port is dropped, so
      // the NAT filters by port too.
      finish(p, NATYPE_PORT_RESTRICTED_CONE);
      return;
  }
}

bool same_ip(const ipaddr_t &a, const ipaddr_t &b) { return a.address.ipv4 == b.address.ipv4; }

// Whether a success from `from` answers the test in progress.
bool from_expected(const natype_priv *p, const ipaddr_t &from) {
  switch (p->test) {
    case k_test1:
      return same_ip(from, p->server) && from.port == p->server.port;
    case k_test2:
      // With server A:3478 and changed address B:3479, test II must be answered from B:3479 and
      // test III from A:3479. If the server named no changed address, it is enough that the
      // required parts differ.
      if (p->have_changed) return same_ip(from, p->changed) && from.port == p->changed.port;
      return !same_ip(from, p->server) && from.port != p->server.port;
    case k_test1b:
      return same_ip(from, p->changed) && from.port == p->changed.port;
    default:
      if (!same_ip(from, p->server)) return false;
      if (p->have_changed) return from.port == p->changed.port;
      return from.port != p->server.port;
  }
}

void to_ipaddr(const addr_record_t &r, ipaddr_t *out) {
  memset(out, 0, sizeof *out);
  memcpy(&out->address.ipv4, r.address, 4);
  out->port = r.port;
}

void on_answer(natype_priv *p, const st_msg_t &m, const ipaddr_t &from) {
  bool ours = false;
  // start_test sets count back to 0, so late answers to an earlier test no longer match and cannot
  // decide the current one.
  for (int i = 0; i < p->count && !ours; ++i) ours = st_compare_transcation(p->tids[i], m.tid);
  if (!ours) {
    TPLOG(LOGLEV_DEBUG, "name:%s answer with a foreign id ignored", nm(p));
    return;
  }
  if (m.msg_class == STUN_CLASS_ERROR) {
    TPLOG(LOGLEV_WARN, "natype: server refused test %d, errcode=%u", p->test, m.errcode);
    finish(p, NATYPE_UNKNOWN);
    return;
  }
  if (m.msg_class != STUN_CLASS_SUCCESS) return;
  if (!from_expected(p, from)) {
    if (p->test == k_test2 || p->test == k_test3) {
      TPLOG(LOGLEV_WARN, "natype: server ignores change-request");
      finish(p, NATYPE_UNKNOWN);
    }
    return;
  }
  switch (p->test) {
    case k_test1: {
      to_ipaddr(m.changed_addr, &p->changed);
      to_ipaddr(m.mapped_addr, &p->mapped);
      to_ipaddr(m.source_addr, &p->source);
      p->have_changed = p->changed.address.ipv4 != 0 && p->changed.port != 0;
      p->mapped_local = natype_is_local(p->locals, p->nlocals, &p->mapped) != 0;
      char a[SOCK_ADDR_STRLEN], b[SOCK_ADDR_STRLEN], c[SOCK_ADDR_STRLEN];
      TPLOG(LOGLEV_DEBUG, "name:%s changed_addr=%s, external_addr=%s, source_addr=%s", nm(p),
            sock_addr_to_string(&p->changed, a, sizeof a), sock_addr_to_string(&p->mapped, b, sizeof b),
            sock_addr_to_string(&p->source, c, sizeof c));
      start_test(p, k_test2);
      return;
    }
    case k_test2:
      // An answer from an address never contacted got in, so nothing filters incoming packets;
      // mapped_local decides whether there is a NAT at all.
      finish(p, p->mapped_local ? NATYPE_OPEN_INTERNET : NATYPE_FULL_CONE);
      return;
    case k_test1b: {
      ipaddr_t again;
      to_ipaddr(m.mapped_addr, &again);
      if (same_ip(again, p->mapped) && again.port == p->mapped.port)
        start_test(p, k_test3);
      else
        finish(p, NATYPE_SYMMETRIC);
      return;
    }
    default:
      finish(p, NATYPE_RESTRICTED_CONE);
      return;
  }
}

void on_io(et_t *, int fd, void *ud, uint32_t event) {
  natype_priv *p = priv_of(ud);
  if (!p) return;
  if (event == ET_READ) {
    uint8_t buf[1024];
    ipaddr_t from{};
    int len = 0, err = 0;
    if (sock_recvfrom2(fd, buf, sizeof buf, &from, &len, &err) != 0) {
      char eb[SOCK_STRERR_LEN];
      TPLOG(LOGLEV_DEBUG, "fd=%d, remote_name:%s, sock_recvfrom failed, syserr=%s", fd,
            p->hnd->remote_host ? p->hnd->remote_host : "", sock_strerr(err, eb));
      if (err == EAGAIN || err == EWOULDBLOCK) return;  // nothing there after all
      finish(p, NATYPE_BLOCKED);
      return;
    }
    st_msg_t m;
    // Datagrams that do not parse are skipped, and the running timer still decides the test.
    if (st_read_msg(buf, len, &m) < 0) return;
    on_answer(p, m, from);
  } else if (event == ET_ERROR) {
    TPLOG(LOGLEV_ERROR, "fd=%d, remote_name:%s state=%d error", fd, p->hnd->remote_host ? p->hnd->remote_host : "",
          (int)p->hnd->state);
    finish(p, NATYPE_BLOCKED);
  }
}

bool start_udp(natype_priv *p) {
  int fd = -1;
  if (sock_udp_create(nullptr, 0, &fd) != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", -1);
    return false;
  }
  ipaddr_t self{};
  sock_sockname(fd, &self);
  // The port the system picked for the socket; finish reports it as the local port.
  p->hnd->bind_port = sock_addr_get_port(&self);
  int ret = tpconn_info_start_ioevent(p->hnd, fd, on_io);  // the handle owns fd now
  // The descriptor is not closed here because the handle has it. A false return leaves p alive,
  // and on_dns ends the detection.
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    return false;
  }
  start_test(p, k_test1);
  return true;
}

void on_dns(tphnd_t *query, int n, tp_adns_result_t *results, void *ud) {
  natype_priv *p = priv_of(ud);
  if (!p) return;
  int first_v4 = -1;
  // Only IPv4 results are usable, as the tests compare 32-bit addresses; a name with nothing but
  // IPv6 ends as blocked.
  for (int i = 0; i < n && first_v4 < 0 && results; ++i)
    if (!results[i].is_ipv6) first_v4 = i;
  if (first_v4 < 0) {
    TPLOG(LOGLEV_DEBUG, "Error:n_results <= 0 is true");
    // Forgotten before it is destroyed, otherwise finish would destroy the same query again.
    if (p->query == query) p->query = nullptr;
    tphnd_destroy(query);
    finish(p, NATYPE_BLOCKED);
    return;
  }
  // The port was stored before the lookup and must survive the clearing of the address.
  uint16_t nport = p->server.port;
  memset(&p->server, 0, sizeof p->server);
  memcpy(&p->server.address.ipv4, results[first_v4].address, 4);
  p->server.port = nport;
  if (p->query == query) p->query = nullptr;
  tphnd_destroy(query);
  if (!start_udp(p)) finish(p, NATYPE_BLOCKED);
}

struct gather_ctx {
  ipaddr_t *out;
  int max;
  int n;
};

int gather_one(const char *ifname, const ipaddr_t *a, void *user) {
  auto *g = static_cast<gather_ctx *>(user);
  // IPv6 and unset addresses are skipped, and addresses beyond max are dropped without an error.
  if (a->is_ipv6 || a->address.ipv4 == 0 || g->n >= g->max) return 0;
  g->out[g->n] = *a;
  char ip[SOCK_IPV6_STRLEN];
  TPLOG(LOGLEV_TRACE, "ifname:%s gather local_addr[%d]:%s", ifname, g->n, sock_addr_get_ip(a, ip));
  ++g->n;
  return 0;
}

}  // namespace

extern "C" void natype_set_list_ifaddr(natype_list_ifaddr_fn fn) { s_list_ifaddr = fn ? fn : sock_list_ifaddr; }

extern "C" int natype_gather_local(ipaddr_t *out, int max) {
  gather_ctx g{out, max, 0};
  s_list_ifaddr(gather_one, &g);
  return g.n;
}

extern "C" int natype_is_local(const ipaddr_t *locals, int n, const ipaddr_t *mapped) {
  if (!mapped || mapped->is_ipv6) return 0;
  // Only addresses are compared, so a changed port alone does not make the host count as
  // translated.
  for (int i = 0; i < n; ++i)
    if (!locals[i].is_ipv6 && locals[i].address.ipv4 == mapped->address.ipv4) return 1;
  return 0;
}

extern "C" int natype_live_count(void) { return s_live; }

extern "C" int tp_get_natype(const char *host, int port, tp_natype_cb cb, void *user_data) {
  // A non-zero return means cb will not be called; after a return of 0 the result arrives through
  // cb.
  if (!host || !*host || !cb) return TP_ERR_PARAM;
  auto *p = static_cast<natype_priv *>(calloc(1, sizeof(natype_priv)));
  if (!p) {
    TPLOG(LOGLEV_ERROR, "Error:prmt is nil");
    return TP_ERR_NOMEM;
  }
  // Values outside 1 to 65535, such as 0 or 70000, are replaced by the default instead of being
  // refused.
  if (port <= 0 || port > 65535) port = NATYPE_DEFAULT_PORT;
  tphnd_t *h = tpconn_info_new(nullptr, TPCONN_TYPE_NATYPE, host, port, nullptr, 0, 0, nullptr, nullptr,
                               user_data, p);
  if (!h) {
    TPLOG(LOGLEV_ERROR, "Error:pinfo is nil");
    free(p);
    return TP_ERR_NOMEM;
  }
  p->hnd = h;
  p->cb = cb;
  // Kept in network byte order, so it can be compared directly with the port of a received
  // datagram.
  p->server.port = sock_hport2nport((uint16_t)port);
  p->nlocals = natype_gather_local(p->locals, NATYPE_MAX_LOCAL);

  tp_adns_params_t q{};
  q.domain = host;
  q.cb = on_dns;
  q.user_data = h;
  int ret = tp_adns_query(&q);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    // finish cannot be used for this cleanup: it would call cb and lower s_live, which has not
    // been raised yet.
    h->priv = nullptr;
    free(p);
    tphnd_destroy(h);
    return TP_ERR_NOMEM;
  }
  p->query = q.hnd;
  ++s_live;
  return 0;
}

extern "C" const char *tp_natype_tostring(int natype) {
  switch (natype) {
    case NATYPE_OPEN_INTERNET: return "Open Internet";
    case NATYPE_FULL_CONE: return "Full cone NAT";
    case NATYPE_RESTRICTED_CONE: return "Restricted cone NAT";
    case NATYPE_PORT_RESTRICTED_CONE: return "Port Restricted Cone NAT";
    case NATYPE_SYMMETRIC: return "Symmetric NAT";
    case NATYPE_BLOCKED: return "Blocked";
    case NATYPE_SYMMETRIC_FIREWALL: return "Symmetric Firewall";
    // NATYPE_UNKNOWN and unlisted values end here, so the result is never null; the strings are
    // literals and must not be freed.
    default: return "unknown";
  }
}
