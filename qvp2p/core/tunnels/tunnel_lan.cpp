// LAN tunnel kind: address exchange through signalling, direct TCP attempts
// both ways, the checking exchange and the hand-over of the winning
// connection to the manager.
#include "tunnel_lan.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "coctx.h"
#include "pbp.h"
#include "qvtp_internal.h"
#include "tcpsession.pb-c.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_tcp.h"
#include "ts_client_internal.h"

namespace {

// Finds a direct TCP connection between two peers on a local network. The caller (role 0) opens
// listeners and sends its addresses through signalling; the callee stores them, opens its own
// listeners, starts connecting and answers with its addresses, after which the caller connects
// too. Connections wait as attempts in the tunnel's lan_tundata. On a connected one the caller
// sends a checking request and the callee answers it; the connection that passes goes to
// lan_tundata_auth_succ, which makes it the tunnel's handle and frees the remaining attempts and
// the listeners.
struct tryhnd_t {
  tphnd_t *hnd;
  int held;      // caller: accepted before the answer, not yet checked
  int accepted;  // came in on a listener
  tryhnd_t *next;
};

// Held in tunnel->kind_data while a connection is being sought, and owner of the listeners and
// attempts in it. A null kind_data means that the search has been won, stopped or not begun.
struct lan_tundata {
  tphnd_t *srv4 = nullptr, *srv6 = nullptr;
  // Stay 0 when the family's listener did not start, and wire_lists::fill then advertises no
  // address of that family.
  uint16_t port4 = 0, port6 = 0;  // network order
  tryhnd_t *attempts = nullptr;
  lan_addrs_t mine{};             // what this side advertised
  lan_addrs_t peer{};             // what the peer advertised
  // Tells "no list yet" from "empty list": accepted connections are held in the first case and
  // dropped in the second.
  bool have_peer = false;
};

// The pair a checking frame is dispatched with.
struct lan_conn_t {
  tphnd_t *hnd;
  tm_tunnel_t *tunnel;
  // Set by the checking handlers: 0 leaves the connection an attempt, 1 means it became the
  // tunnel, and -1 that it was destroyed, so the handle must not be used again.
  int consumed_by_auth;
};

tm_establish_ack_fn s_ack = nullptr;
// 0 for the caller, 1 for the callee. One value serves all tunnels of the process, as do the
// acknowledge function and the hooks below.
int s_role = 0;
int s_cnt4 = 0, s_cnt6 = 0;
lan_ifaddr_fn s_ifaddr = nullptr;
lan_send_fn s_send = nullptr;
lan_resp_tail_fn s_resp_tail;

// The first packet is read from the socket itself in lan_first_read, so this callback has nothing
// to do.
void nop_recv(tphnd_t *, const void *, int, void *) {}
void lan_tryhnd_conn_cb(tphnd_t *h, int event, int state, void *user_data);

const char *remote_of(tm_tunnel_t *t) { return t && t->ptb && t->ptb->remote_peerid ? t->ptb->remote_peerid : "-"; }
lan_tundata *data_of(tm_tunnel_t *t) { return t ? static_cast<lan_tundata *>(t->kind_data) : nullptr; }

int do_send(tphnd_t *h, const void *data, int len) { return s_send ? s_send(h, data, len) : tphnd_send_msg(h, data, len); }

std::string addr_text(const ipaddr_t &a) {
  char buf[64];
  sock_addr_to_string(&a, buf, sizeof buf);
  return buf;
}

bool same_ip(const ipaddr_t &a, const ipaddr_t &b) {
  // The port is left out on purpose of the comparison: an incoming connection has a source port of
  // its own that no advertised address would match.
  if (a.is_ipv6 != b.is_ipv6) return false;
  return a.is_ipv6 ? memcmp(a.address.bytes, b.address.bytes, 16) == 0 : a.address.ipv4 == b.address.ipv4;
}

bool listed(const lan_addrs_t &l, const ipaddr_t &a) {
  const lan_addr_t *v = a.is_ipv6 ? l.v6 : l.v4;
  int n = a.is_ipv6 ? l.n6 : l.n4;
  for (int i = 0; i < n; ++i)
    if (same_ip(v[i].a, a)) return true;
  return false;
}

// ---- attempts list ----

tryhnd_t *find_try(lan_tundata *d, tphnd_t *h) {
  for (tryhnd_t *t = d ? d->attempts : nullptr; t; t = t->next)
    if (t->hnd == h) return t;
  return nullptr;
}

tryhnd_t *push_try(lan_tundata *d, tphnd_t *h, int accepted) {
  auto *t = static_cast<tryhnd_t *>(calloc(1, sizeof(tryhnd_t)));
  // On null the handle still belongs to the calling function, which has to destroy it.
  if (!t) return nullptr;
  t->hnd = h;
  t->accepted = accepted;
  t->next = d->attempts;
  d->attempts = t;
  return t;
}

void tryhnd_destroy(tm_tunnel_t *tunnel, tphnd_t *h) {
  tryhnd_t *t = find_try(data_of(tunnel), h);
  TPLOG(LOGLEV_INFO, "LAN:%s will destroy", tphnd_get_name(h));
  // The node stays in the list with a null handle until tundata_free, so a loop standing on it can
  // still follow next, and the handle is not destroyed twice.
  if (t) t->hnd = nullptr;
  tphnd_destroy(h);
}

void tundata_free(lan_tundata *d) {
  if (!d) return;
  if (d->srv4) tphnd_destroy(d->srv4);
  if (d->srv6) tphnd_destroy(d->srv6);
  for (tryhnd_t *t = d->attempts; t;) {
    tryhnd_t *next = t->next;
    // Null marks an attempt that was dropped earlier or that won; the winner's handle lives on as
    // the tunnel's.
    if (t->hnd) {
      TPLOG(LOGLEV_INFO, "LAN:will destroy tryhnd: %s", tphnd_get_name(t->hnd));
      tphnd_destroy(t->hnd);
    }
    free(t);
    t = next;
  }
  delete d;
}

// ---- addresses ----

struct collect_ctx {
  lan_addrs_t *out;
  uint16_t port4, port6;
};

bool ifname_filtered(const char *name) {
  static const char *const kPrefixes[] = {"docker", "tun", "tap", "utun", "vtun"};
  for (const char *p : kPrefixes)
    if (strncmp(name, p, strlen(p)) == 0) return true;
  return false;
}

// Applied to this host's own addresses before they are advertised and to the peer's before they
// are tried.
bool unusable(const ipaddr_t &a) {
  if (sock_addr_is_local(&a)) return true;
  if (a.is_ipv6) {
    static const uint8_t zero[16] = {};
    if (memcmp(a.address.bytes, zero, 16) == 0) return true;
    if (a.address.bytes[0] == 0xff) return true;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a.address.bytes, mapped, 12) == 0) return true;
    // Link-local fe80::/10. The mask keeps the top two bits of the second byte: 0xbf gives 0x80
    // and matches, 0xc0 does not.
    if (a.address.bytes[0] == 0xfe && (a.address.bytes[1] & 0xc0) == 0x80) return true;
    return false;
  }
  uint32_t h = ntohl(a.address.ipv4);
  return h == 0 || (h >> 24) == 127 || (h >> 28) == 0xE || h == 0xFFFFFFFFu || (h >> 16) == 0xA9FE;
}

int collect_cb(const char *ifname, const ipaddr_t *addr, void *user) {
  auto *c = static_cast<collect_ctx *>(user);
  if (!ifname || !addr || ifname_filtered(ifname) || unusable(*addr)) return 0;
  lan_addrs_t *o = c->out;
  if (addr->is_ipv6) {
    if (o->n6 >= LAN_MAX_V6) return 0;
    // Keeps one address for each 64-bit prefix: after 2001:db8:1:2::a, the address 2001:db8:1:2::b
    // is skipped. This leaves the few slots to different networks.
    for (int i = 0; i < o->n6; ++i)
      if (memcmp(o->v6[i].a.address.bytes, addr->address.bytes, 8) == 0) return 0;
    o->v6[o->n6].a = *addr;
    o->v6[o->n6].a.port = c->port6;
    o->n6++;
  } else {
    if (o->n4 >= LAN_MAX_V4) return 0;
    o->v4[o->n4].a = *addr;
    o->v4[o->n4].a.port = c->port4;
    o->n4++;
  }
  return 0;
}

// Wire lists of a message, pointing into the given storage.
struct wire_lists {
  Tcpsession__LanIpv4Addr v4[LAN_MAX_V4];
  Tcpsession__LanIpv4Addr *p4[LAN_MAX_V4];
  Tcpsession__LanIpv6Addr v6[LAN_MAX_V6];
  Tcpsession__LanIpv6Addr *p6[LAN_MAX_V6];
  uint8_t b6[LAN_MAX_V6][16];
  int n4 = 0, n6 = 0;
  void fill(const lan_addrs_t &a, uint16_t port4, uint16_t port6) {
    // A zero port means there is no listener to reach, so the whole family is left out of the
    // message.
    n4 = port4 ? a.n4 : 0;
    n6 = port6 ? a.n6 : 0;
    for (int i = 0; i < n4; ++i) {
      tcpsession__lan_ipv4_addr__init(&v4[i]);
      v4[i].ip = lan_wire_ip4(a.v4[i].a.address.ipv4);
      v4[i].port = lan_wire_port(port4);
      // The pointers lead into this same object, so it must stay in place until the message has
      // been sent.
      p4[i] = &v4[i];
    }
    for (int i = 0; i < n6; ++i) {
      tcpsession__lan_ipv6_addr__init(&v6[i]);
      memcpy(b6[i], a.v6[i].a.address.bytes, 16);
      v6[i].ip.data = b6[i];
      v6[i].ip.len = 16;
      v6[i].port = lan_wire_port(port6);
      p6[i] = &v6[i];
    }
  }
};

// The authInfo of the checking messages: parameters without key or token.
void fill_auth(Tcpsession__SwapAuthInfo *ai, const tunswap_t &ts) {
  tcpsession__swap_auth_info__init(ai);
  ai->kcpconv = ts.kcp_conv;
  ai->conveigen = ts.conv_eigen;
  ai->kcpwnd = ts.kcp_wnd;
  ai->aesmode = ts.aes_mode;
  ai->ivsize = ts.iv_size;
  ai->aadsize = ts.aad_size;
  ai->tagsize = ts.tag_size;
}

int send_GetLanInfoReq(tm_tunnel_t *tunnel, const lan_addrs_t &mine, uint16_t port4, uint16_t port6) {
  wire_lists w;
  w.fill(mine, port4, port6);
  int ret = ts_send_GetLanInfoReq(&tunnel->ptb->tunswap, w.p4, w.n4, w.p6, w.n6);
  // The id is kept for the checking request, which carries it as its sequence id.
  if (ret == 0) tunnel->ptb->rid[TUNNEL_LAN] = g_ts_rid;
  return ret;
}

int send_GetLanInfoResp(uint64_t rid, const tunswap_t &ts, int errcode, const lan_addrs_t *mine, uint16_t port4,
                        uint16_t port6) {
  wire_lists w;
  // A refusal passes no addresses, and both lists then stay empty.
  if (mine) w.fill(*mine, port4, port6);
  return ts_send_GetLanInfoResp(rid, &ts, errcode, w.p4, w.n4, w.p6, w.n6);
}

// ---- listeners and attempts ----

tp_tcp_params_t tcp_params(tm_tunnel_t *tunnel) {
  tp_tcp_params_t p{};
  p.timeout_ms = LAN_TCP_TIMEOUT_MS;
  p.conn_cb = lan_tryhnd_conn_cb;
  p.recv_cb = nop_recv;
  p.user_data = tunnel;
  p.no_buffer = 1;
  return p;
}

void lan_start_local_server(tm_tunnel_t *tunnel, lan_tundata *d) {
  tp_tcp_params_t p = tcp_params(tunnel);
  p.name = "lan_tcp4_server";
  int ret = tp_tcp_start_server(&p);
  if (ret == 0 && p.hnd) {
    d->srv4 = p.hnd;
    // The port actually bound is known after the start. It is turned to network order here because
    // the address lists and lan_wire_port expect that.
    d->port4 = htons((uint16_t)p.bind_port);
  } else {
    TPLOG(LOGLEV_WARN, "LAN:remote:%s, start local ipv4 server fail:%d", remote_of(tunnel), ret);
  }
  p = tcp_params(tunnel);
  p.name = "lan_tcp6_server";
  ret = tp_tcp_start_server_ipv6(&p);
  if (ret == 0 && p.hnd) {
    d->srv6 = p.hnd;
    d->port6 = htons((uint16_t)p.bind_port);
  } else {
    TPLOG(LOGLEV_WARN, "LAN:remote:%s, start local ipv6 server fail:%d", remote_of(tunnel), ret);
  }
  // Comes last, since the collected addresses are stamped with the ports of both listeners.
  lan_collect_addrs(d->port4, d->port6, &d->mine);
}

// The address attempts of a family bind: the default-route address when
// this side advertised it, else the first advertised one.
bool bind_addr(lan_tundata *d, bool v6, char *out) {
  const lan_addr_t *v = v6 ? d->mine.v6 : d->mine.v4;
  int n = v6 ? d->mine.n6 : d->mine.n4;
  // With no own address of the family, try_one sets no bind address for the attempt.
  if (n == 0) return false;
  ipaddr_t def;
  sock_default_route_ip(&def, v6 ? 1 : 0);
  const ipaddr_t *pick = &v[0].a;
  for (int i = 0; i < n; ++i)
    if (same_ip(v[i].a, def)) pick = &v[i].a;
  sock_addr_get_ip(pick, out);
  return true;
}

int try_one(tm_tunnel_t *tunnel, lan_tundata *d, const ipaddr_t &to) {
  bool v6 = to.is_ipv6;
  char ip[SOCK_IPV6_STRLEN], bind[SOCK_IPV6_STRLEN], name[128];
  sock_addr_get_ip(&to, ip);
  // The running counters keep the names of several attempts to the same peer apart in the log.
  snprintf(name, sizeof name, v6 ? "lanv6_%s_%d" : "lanv4_%s_%d", remote_of(tunnel), v6 ? s_cnt6++ : s_cnt4++);
  tp_tcp_params_t p = tcp_params(tunnel);
  p.name = name;
  p.remote_host = ip;
  p.remote_port = sock_addr_get_port(&to);
  if (bind_addr(d, v6, bind)) p.bind_host = bind;
  int ret = tp_tcp_create(&p);
  if (ret != 0 || !p.hnd) {
    TPLOG(LOGLEV_WARN, "LAN:lan.tp_tcp_create:%s failed, ret=%d", name, ret);
    return ret ? ret : TP_ERR_NOMEM;
  }
  // A handle without a node must not live on: on_connected would not find it and would treat it as
  // accepted by a listener.
  if (!push_try(d, p.hnd, 0)) {
    TPLOG(LOGLEV_ERROR, "Error:tryhnd is nil");
    tphnd_destroy(p.hnd);
    return TP_ERR_NOMEM;
  }
  return 0;
}

int lan_try_connect_remote(tm_tunnel_t *tunnel) {
  lan_tundata *d = data_of(tunnel);
  if (!d) {
    TPLOG(LOGLEV_ERROR, "Error:lan_tundata is nil");
    return TP_ERR_PARAM;
  }
  bool stop = false;
  // Goes from the last address to the first, IPv4 before IPv6: three IPv4 and one IPv6 address are
  // tried as v4[2], v4[1], v4[0], v6[0]. The first attempt that cannot be created ends the whole
  // walk, yet the result is still 0, as attempts made before it may connect.
  for (int i = d->peer.n4 - 1; i >= 0 && !stop; --i) stop = try_one(tunnel, d, d->peer.v4[i].a) != 0;
  for (int i = d->peer.n6 - 1; i >= 0 && !stop; --i) stop = try_one(tunnel, d, d->peer.v6[i].a) != 0;
  // A tunnel already connecting or connected keeps its state, so a further round of attempts does
  // not set it back.
  if (tunnel->state != TUNNEL_STATE_CONNECTING && tunnel->state != TUNNEL_STATE_CONNECTED)
    tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  return 0;
}

// ---- checking messages ----

int send_frame_whole(tphnd_t *h, uint8_t *frame, int len) {
  int n = do_send(h, frame, len);
  // The frame is owned here and freed on success and failure alike. A partly sent frame counts as
  // failed, because nothing sends the rest.
  free(frame);
  return n == len ? 0 : TP_ERR_SEND;
}

}  // namespace

// Sends the names and the conversation number by which cb_recv_LanCheckingReq recognises its
// tunnel. The handle is left alone on failure, and the calling function destroys it.
extern "C" int lan_client_send_checking(tphnd_t *h, tm_tunnel_t *tunnel) {
  const tunswap_t &ts = tunnel->ptb->tunswap;
  Tcpsession__SwapAuthInfo ai;
  fill_auth(&ai, ts);
  Tcpsession__LanCheckingReq m = TCPSESSION__LAN_CHECKING_REQ__INIT;
  // The id saved when the address request was sent; the callee echoes it, and ack_answer passes it
  // to the manager's acknowledge function.
  m.sequenceid = tunnel->ptb->rid[TUNNEL_LAN];
  m.caller = ts.caller ? ts.caller : (char *)"";
  m.callee = ts.callee ? ts.callee : (char *)"";
  m.kcpconv = ts.kcp_conv;
  m.conveigen = ts.conv_eigen;
  m.kcpwnd = ts.kcp_wnd;
  m.authinfo = &ai;
  uint8_t *frame = nullptr;
  int len = 0;
  if (pbp_pack_LanCheckingReq(&m, &frame, &len) != 0) {
    TPLOG(LOGLEV_ERROR, "Error: ret = %d", TP_ERR_NOMEM);
    return TP_ERR_NOMEM;
  }
  TPLOG(LOGLEV_INFO, "LAN:%s send LanCheckingReq: %s", tphnd_get_name(h), pbp_LanCheckingReq_string(&m, nullptr));
  return send_frame_whole(h, frame, len);
}

extern "C" int lan_send_LanCheckingResp(uint64_t rid, tphnd_t *h, const tunswap_t *tsp, int errcode) {
  const tunswap_t &ts = *tsp;
  Tcpsession__SwapAuthInfo ai;
  fill_auth(&ai, ts);
  ai.tmver = TM_VERSION;
  Tcpsession__LanCheckingResp m = TCPSESSION__LAN_CHECKING_RESP__INIT;
  m.sequenceid = rid;
  m.errcode = errcode;
  m.caller = ts.caller ? ts.caller : (char *)"";
  m.callee = ts.callee ? ts.callee : (char *)"";
  m.kcpconv = ts.kcp_conv;
  m.conveigen = ts.conv_eigen;
  m.kcpwnd = ts.kcp_wnd;
  m.authinfo = &ai;
  uint8_t *frame = nullptr;
  int len = 0;
  if (pbp_pack_LanCheckingResp(&m, &frame, &len) != 0) return TP_ERR_NOMEM;
  if (s_resp_tail) {
    uint8_t tail[256];
    // Keeps the count within the buffer whatever the hook returns: -1 becomes 0 and adds nothing,
    // 300 becomes 256.
    int n = std::clamp(s_resp_tail(tsp, tail, (int)sizeof tail), 0, (int)sizeof tail);
    // The tail joins the frame in one buffer so that both leave in a single send. When realloc
    // fails the old block is still valid and has to be freed.
    auto *joined = static_cast<uint8_t *>(realloc(frame, (size_t)len + (size_t)n));
    if (!joined) {
      free(frame);
      return TP_ERR_NOMEM;
    }
    memcpy(joined + len, tail, (size_t)n);
    frame = joined;
    len += n;
  }
  return send_frame_whole(h, frame, len);
}

namespace {

void lan_tundata_auth_succ(tm_tunnel_t *tunnel, tphnd_t *h) {
  lan_tundata *d = data_of(tunnel);
  tryhnd_t *t = find_try(d, h);
  if (t) {
    // Taken out of the attempts first, because tundata_free below destroys the handles still
    // listed there, and this one is to become the tunnel.
    t->hnd = nullptr;
    TPLOG(LOGLEV_INFO, "LAN:%s auth succ", tphnd_get_name(h));
  } else {
    TPLOG(LOGLEV_INFO, "LAN:%s accept conn, auth succ", tphnd_get_name(h));
  }
  // An older connection of the tunnel is replaced, unless it is the very same handle.
  if (tunnel->hnd && tunnel->hnd != h) tphnd_destroy(tunnel->hnd);
  tunnel->hnd = h;
  char name[128];
  snprintf(name, sizeof name, "lan_apt_%s", remote_of(tunnel));
  tphnd_rename(h, name, tunnel);
  char lip[64] = "", rip[64] = "";
  tphnd_addr_t local{lip, 0}, remote{rip, 0};
  tphnd_addr(h, &local, &remote);
  TPLOG(LOGLEV_INFO, "LAN:%s %s:%d --> %s:%d", name, lip, (int)local.port, rip, (int)remote.port);
  tunnel->byipv6 = strchr(lip, ':') ? 1 : 0;
  tphnd_readevt_follow(h);
  tundata_free(d);
  // With the data gone, find_try no longer takes this handle for an attempt, and connections that
  // complete late are destroyed in on_connected.
  tunnel->kind_data = nullptr;
}

// Builds the establish record of a received message.
template <typename M>
void record_of(const M *m, tunswap_t *est, int role) {
  memset(est, 0, sizeof *est);
  // The nested record wins over the flat fields of the message when both are there.
  if (m->authinfo) {
    tunnel_p2pcmd_swap_to_tunswap(m->authinfo, est);
  } else {
    est->kcp_conv = m->kcpconv;
    est->kcp_wnd = m->kcpwnd;
    est->conv_eigen = m->conveigen;
  }
  // Borrowed from the message, not copied here, so the record must not be used after the message
  // is gone.
  est->caller = m->caller;
  est->callee = m->callee;
  est->role = role;
}

// The caller's acknowledgement of an answer (no key or token in it).
template <typename M>
int ack_answer(const M *m, tm_tunnel_t **tunnel) {
  tunswap_t est;
  record_of(m, &est, 0);
  est.aeskey = nullptr;
  est.aeskey_len = 0;
  est.access_token = nullptr;
  // The peer's error code is handed on, so a refusal reaches the acknowledge function as well.
  return s_ack ? s_ack(m->sequenceid, TUNNEL_LAN, m->errcode, &est, tunnel) : TP_ERR_NOFUNC;
}

void cb_recv_LanCheckingReq(void *conn, void *msg, void *, int) {
  auto *c = static_cast<lan_conn_t *>(conn);
  auto *m = static_cast<const Tcpsession__LanCheckingReq *>(msg);
  tm_tunnel_t *tunnel = c->tunnel;
  const tunswap_t &ts = tunnel->ptb->tunswap;
  TPLOG(LOGLEV_INFO, "LAN:recv LanCheckingReq: %s", pbp_LanCheckingReq_string(m, nullptr));
  uint32_t conv = m->authinfo ? m->authinfo->kcpconv : m->kcpconv;
  // Conversation, callee and caller must all agree with the tunnel the connection came in for.
  // Otherwise no answer is sent and the tunnel stays as it was.
  if (conv != ts.kcp_conv || !ts.callee || !ts.caller || strcmp(m->callee, ts.callee) != 0 ||
      strcmp(m->caller, ts.caller) != 0) {
    TPLOG(LOGLEV_WARN, "LAN:recv err conv: %u,%u and callee: %s, caller: %s", conv, ts.kcp_conv, m->callee, m->caller);
    return;
  }
  // The answer goes out before the hand-over, since it must precede all tunnel data on the stream.
  // Once it was not sent whole the stream cannot be used, so the connection is destroyed.
  if (lan_send_LanCheckingResp(m->sequenceid, c->hnd, &ts, 0) != 0) {
    TPLOG(LOGLEV_WARN, "LAN:%s LanCheckingResp not sent whole", tphnd_get_name(c->hnd));
    tryhnd_destroy(tunnel, c->hnd);
    c->consumed_by_auth = -1;
    return;
  }
  lan_tundata_auth_succ(tunnel, c->hnd);
  c->consumed_by_auth = 1;
}

void cb_recv_LanCheckingResp(void *conn, void *msg, void *, int) {
  auto *c = static_cast<lan_conn_t *>(conn);
  auto *m = static_cast<const Tcpsession__LanCheckingResp *>(msg);
  TPLOG(LOGLEV_INFO, "LAN:recv LanCheckingResp: %s", pbp_LanCheckingResp_string(m, nullptr));
  tm_tunnel_t *tunnel = nullptr;
  int ret = ack_answer(m, &tunnel);
  // The acknowledge function finds the tunnel from the message. It has to be the one this
  // connection was opened for, or the answer belongs elsewhere.
  if (ret != 0 || tunnel != c->tunnel) {
    TPLOG(LOGLEV_WARN, "LAN:resp ack fail, connect from %s, ret=%d", m->callee, ret);
    return;
  }
  lan_tundata_auth_succ(tunnel, c->hnd);
  c->consumed_by_auth = 1;
}

// The first packet of a connection that is not the tunnel yet.
void lan_tryhnd_check_first_pkg(tm_tunnel_t *tunnel, tphnd_t *h) {
  lan_conn_t c{h, tunnel, 0};
  // The callee waits for a request and the caller for an answer, and any other command ends the
  // attempt. A result of 0 keeps it waiting for more bytes.
  int r = lan_first_read(h->fd, &c, s_role == 1 ? QV_LANCHECKING_REQ : QV_LANCHECKING_RESP, s_role);
  if (r < 0) {
    tryhnd_destroy(tunnel, h);
    return;
  }
  // The handler just leaves a mark, and the manager is told here, after lan_first_read has
  // finished with the connection and its buffer.
  if (c.consumed_by_auth == 1 && tunnel->ptb->connected_notify) {
    tm_mgr_t *tm = tunnel->ptb;
    tm->connected_notify(tm->remote_peerid, TUNNEL_LAN, tm);
  }
}

// Caller: the answer has arrived; connections held since then are checked.
void release_held(tm_tunnel_t *tunnel) {
  lan_tundata *d = data_of(tunnel);
  for (tryhnd_t *t = d ? d->attempts : nullptr; t; t = t->next) {
    if (!t->hnd || !t->held) continue;
    t->held = 0;
    ipaddr_t src;
    sock_peername(t->hnd->fd, &src);
    // While the connection was held there was no list to compare with, so the source is checked
    // now.
    if (!listed(d->peer, src)) {
      TPLOG(LOGLEV_WARN, "LAN:%s from unadvertised %s, dropped", tphnd_get_name(t->hnd), addr_text(src).c_str());
      tphnd_t *h = t->hnd;
      // Cleared before the handle is destroyed; the node itself stays, because the loop still
      // needs its next pointer.
      t->hnd = nullptr;
      tphnd_destroy(h);
      continue;
    }
    // Undoes the stop of reading made in on_connected, so that the peer's answer can be noticed.
    tphnd_readevt_follow(t->hnd);
    if (lan_client_send_checking(t->hnd, tunnel) != 0) {
      tphnd_t *h = t->hnd;
      t->hnd = nullptr;
      tphnd_destroy(h);
    }
  }
}

void on_connected(tm_tunnel_t *tunnel, tphnd_t *h) {
  lan_tundata *d = data_of(tunnel);
  // The search is already over for this tunnel, so a connection completing late has no place left.
  if (!d) {
    tphnd_destroy(h);
    return;
  }
  tryhnd_t *t = find_try(d, h);
  // Attempts made by try_one are listed from their creation, so an unknown handle was accepted by
  // a listener.
  if (!t) {
    // Accepted on a listener: checked only from an advertised source.
    t = push_try(d, h, 1);
    if (!t) {
      TPLOG(LOGLEV_ERROR, "LAN:can not malloc tryhnd");
      tphnd_destroy(h);
      return;
    }
    // Happens on the caller, whose listeners run before the callee's addresses arrive. The
    // connection is kept unread until release_held.
    if (!d->have_peer) {
      t->held = 1;
      tphnd_readevt_unfollow(h, -1);
      return;
    }
    ipaddr_t src;
    sock_peername(h->fd, &src);
    if (!listed(d->peer, src)) {
      TPLOG(LOGLEV_WARN, "LAN:%s from unadvertised %s, dropped", tphnd_get_name(h), addr_text(src).c_str());
      tryhnd_destroy(tunnel, h);
      return;
    }
  }
  tp_tcp_set_write_event(h, 0);
  // The caller speaks first. The callee sends nothing here and waits for the request to make the
  // connection readable.
  if (tunnel->state != TUNNEL_STATE_CONNECTED && s_role == 0 && lan_client_send_checking(h, tunnel) != 0)
    tryhnd_destroy(tunnel, h);
}

void lan_tryhnd_conn_cb(tphnd_t *h, int event, int state, void *user_data) {
  auto *tunnel = static_cast<tm_tunnel_t *>(user_data);
  if (!tunnel) {
    tphnd_destroy(h);
    return;
  }
  tm_mgr_t *tm = tunnel->ptb;
  // Settled before the handlers run, as some of them destroy the handle or replace tunnel->hnd.
  bool is_tunnel = tunnel->hnd == h;
  switch (event) {
    case TPHND_EVT_CONNECTED:
      if (state == TPHND_STATE_CONNECTED) {
        on_connected(tunnel, h);
      } else if (state == TPHND_STATE_FAILED) {
        TPLOG(LOGLEV_INFO, "LAN:remote_name=%s, conn failed", tphnd_get_name(h));
        tryhnd_destroy(tunnel, h);
        if (is_tunnel) {
          // Cleared before the manager is told, because its disconnect path may call
          // tunnel_tcplan_stop, which would destroy the same handle again.
          tunnel->hnd = nullptr;
          tm->disconnect_notify(tm->remote_peerid, TUNNEL_LAN, tm);
        }
      }
      return;
    case TPHND_EVT_READABLE:
      // An established tunnel's events go to the shared handling first; what it does not take
      // falls through to the steps for attempts.
      if (is_tunnel && tm_kind_conn_event(tm, tunnel, TUNNEL_LAN, event)) return;
      if (find_try(data_of(tunnel), h))
        lan_tryhnd_check_first_pkg(tunnel, h);
      else
        tphnd_readevt_unfollow(h, -1);
      return;
    case TPHND_EVT_WRITABLE:
      if (is_tunnel && tm_kind_conn_event(tm, tunnel, TUNNEL_LAN, event)) return;
      tp_tcp_set_write_event(h, 0);
      return;
    case TPHND_EVT_TIMEOUT:
    case TPHND_EVT_ERROR:
      TPLOG(LOGLEV_INFO, "LAN:remote_name=%s, event_type:%d timeout or error", tphnd_get_name(h), event);
      if (is_tunnel) {
        // The same order as for a failed connection: handle cleared and destroyed first, event
        // passed on afterwards.
        tunnel->hnd = nullptr;
        tphnd_destroy(h);
        tm_kind_conn_event(tm, tunnel, TUNNEL_LAN, event);
      } else {
        tryhnd_destroy(tunnel, h);
      }
      return;
    default:
      return;
  }
}

// ---- call setup ----

void cb_recv_GetLanInfoReq(void *, void *msg, void *, int) {
  auto *m = static_cast<const Tcpsession__QVGetLanInfoReq *>(msg);
  TPLOG(LOGLEV_INFO, "LAN:recv QVGetLanInfoReq: %s", pbp_QVGetLanInfoReq_string(m, nullptr));
  tunswap_t est;
  record_of(m, &est, 1);
  if (!m->authinfo) tm_kind_take_flat_auth(&est, m->access_token, m->aeskey.data, m->aeskey.len, 1);
  tm_tunnel_t *tunnel = nullptr;
  int ret = s_ack ? s_ack(m->sequenceid, TUNNEL_LAN, 0, &est, &tunnel) : TP_ERR_NOFUNC;
  if (ret != 0 || !tunnel) {
    TPLOG(LOGLEV_WARN, "LAN:user not accept connect from %s, ret=%d", m->caller, ret);
    // A missing tunnel with a result of 0 is turned into an error code, so the caller does not
    // take the answer for an acceptance.
    send_GetLanInfoResp(m->sequenceid, est, ret ? ret : TP_ERR_NOFUNC, nullptr, 0, 0);
    return;
  }
  tm_mgr_t *tm = tunnel->ptb;
  tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  tm->rid[TUNNEL_LAN] = m->sequenceid;
  auto *d = new (std::nothrow) lan_tundata();
  // Without memory the data stays unset here, and a tunnel with none makes lan_try_connect_remote
  // fail below, which ends the setup.
  if (d) {
    tunnel->kind_data = d;
    lan_parse_addrs(reinterpret_cast<void *const *>(m->v4addrs), (int)m->n_v4addrs,
                    reinterpret_cast<void *const *>(m->v6addrs), (int)m->n_v6addrs, &d->peer);
    // Set before the listeners start, so connections accepted on this side are checked against the
    // list at once and not held.
    d->have_peer = true;
    lan_start_local_server(tunnel, d);
  }
  ret = lan_try_connect_remote(tunnel);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "LAN:lan_try_connect_remote failed, ret=%d from %s", ret, m->caller);
    tm_tunnel_set_state(tunnel, TUNNEL_STATE_FAIL);
    tm->disconnect_notify(tm->remote_peerid, TUNNEL_LAN, tm);
    return;
  }
  // Sent after the listeners are up, because it carries their ports and the caller connects to
  // them on receipt.
  send_GetLanInfoResp(m->sequenceid, tm->tunswap, 0, &d->mine, d->port4, d->port6);
}

void cb_recv_GetLanInfoResp(void *, void *msg, void *, int) {
  auto *m = static_cast<const Tcpsession__QVGetLanInfoResp *>(msg);
  TPLOG(LOGLEV_INFO, "LAN:recv GetLanInfoResp: %s", pbp_QVGetLanInfoResp_string(m, nullptr));
  tm_tunnel_t *tunnel = nullptr;
  int ret = ack_answer(m, &tunnel);
  if (ret != 0 || !tunnel) {
    TPLOG(LOGLEV_WARN, "LAN:resp ack fail, connect from %s, ret=%d", m->callee, ret);
    return;
  }
  // A late or repeated answer must not start new attempts beside a working tunnel.
  if (tunnel->state == TUNNEL_STATE_CONNECTED) return;
  lan_tundata *d = data_of(tunnel);
  tm_mgr_t *tm = tunnel->ptb;
  if (d) {
    lan_parse_addrs(reinterpret_cast<void *const *>(m->v4addrs), (int)m->n_v4addrs,
                    reinterpret_cast<void *const *>(m->v6addrs), (int)m->n_v6addrs, &d->peer);
    // The list has to be stored before release_held, which compares the held connections with it.
    d->have_peer = true;
    release_held(tunnel);
  }
  ret = lan_try_connect_remote(tunnel);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "LAN:lan_try_connect_remote failed, ret=%d to %s", ret, m->callee);
    tm_tunnel_set_state(tunnel, TUNNEL_STATE_FAIL);
    tm->disconnect_notify(tm->remote_peerid, TUNNEL_LAN, tm);
    return;
  }
  // The answer has come, so a start still planned for later is cancelled.
  if (tunnel->restart_timer) {
    tphnd_destroy(tunnel->restart_timer);
    tunnel->restart_timer = nullptr;
  }
}

void on_tcplan_restart_timer(tphnd_t *, void *user_data) {
  auto *tunnel = static_cast<tm_tunnel_t *>(user_data);
  TPLOG(LOGLEV_INFO, "LAN:retry. g_ts_conn_state:%d", ts_conn_state());
  tm_start_params_t p{tunnel->ptb};
  // Runs the normal start once more on the same tunnel, which reuses the listeners if they exist
  // already.
  int ret = tunnel_tcplan_start(&p, tunnel, TUNNEL_LAN, tunnel->ptb);
  TPLOG(LOGLEV_INFO, "remote:%s restart by lan, ret=%d", remote_of(tunnel), ret);
}

}  // namespace

extern "C" {

tm_hndset_t tcplan_hndset = {tunnel_tcplan_init, tunnel_tcplan_uninit, tunnel_tcplan_start, tunnel_tcplan_stop,
                             nullptr, nullptr, nullptr};

uint32_t lan_wire_ip4(uint32_t nip) {
  const auto *b = reinterpret_cast<const uint8_t *>(&nip);
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

int32_t lan_wire_port(uint16_t nport) {
  const auto *b = reinterpret_cast<const uint8_t *>(&nport);
  // The low byte of the result is the high byte of the port: 8080 is 0x1F90 and travels as 0x901F,
  // or 36895. lan_parse_addrs swaps it back.
  return (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8);
}

void lan_set_ifaddr_fn(lan_ifaddr_fn fn) { s_ifaddr = fn; }
void lan_set_send_fn(lan_send_fn fn) { s_send = fn; }
void lan_set_resp_tail_fn(lan_resp_tail_fn fn) { s_resp_tail = fn; }

void lan_collect_addrs(uint16_t port4, uint16_t port6, lan_addrs_t *out) {
  // Zeroed first, since collect_cb appends at the counts found here.
  memset(out, 0, sizeof *out);
  collect_ctx c{out, port4, port6};
  (s_ifaddr ? s_ifaddr : sock_list_ifaddr)(collect_cb, &c);
}

void lan_parse_addrs(void *const *v4, int n4, void *const *v6, int n6, lan_addrs_t *out) {
  memset(out, 0, sizeof *out);
  // Entries that are skipped take no slot, so usable ones further down the list still get in until
  // LAN_MAX_V4 are stored.
  for (int i = 0; i < n4 && out->n4 < LAN_MAX_V4; ++i) {
    auto *e = static_cast<const Tcpsession__LanIpv4Addr *>(v4[i]);
    if (!e) continue;
    ipaddr_t a{};
    uint32_t ip = e->ip;
    uint8_t b[4] = {(uint8_t)ip, (uint8_t)(ip >> 8), (uint8_t)(ip >> 16), (uint8_t)(ip >> 24)};
    memcpy(&a.address.ipv4, b, 4);
    char text[64];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    // Swaps the bytes back: 36895 is 0x901F and gives 0x1F90, or 8080. A value outside 16 bits
    // becomes 0 and is skipped below.
    int port = e->port >= 0 && e->port <= 0xFFFF ? ((e->port & 0xFF) << 8) | ((e->port >> 8) & 0xFF) : 0;
    if (e->port < 0 || e->port > 0xFFFF || port == 0 || unusable(a)) {
      TPLOG(LOGLEV_INFO, "LAN:skip %s:%d", text, port ? port : e->port);
      continue;
    }
    a.port = htons((uint16_t)port);
    out->v4[out->n4++].a = a;
  }
  for (int i = 0; i < n6 && out->n6 < LAN_MAX_V6; ++i) {
    auto *e = static_cast<const Tcpsession__LanIpv6Addr *>(v6[i]);
    if (!e) continue;
    ipaddr_t a{};
    a.is_ipv6 = 1;
    int port = e->port >= 0 && e->port <= 0xFFFF ? ((e->port & 0xFF) << 8) | ((e->port >> 8) & 0xFF) : 0;
    // Has to come before the copy, which reads exactly 16 bytes from the message.
    if (e->ip.len != 16) {
      TPLOG(LOGLEV_INFO, "LAN:skip %s:%d", "(bad ipv6 length)", port);
      continue;
    }
    memcpy(a.address.bytes, e->ip.data, 16);
    char text[SOCK_IPV6_STRLEN];
    sock_nnum2ip6str(a.address.bytes, text);
    if (e->port < 0 || e->port > 0xFFFF || port == 0 || unusable(a)) {
      TPLOG(LOGLEV_INFO, "LAN:skip %s:%d", text, port ? port : e->port);
      continue;
    }
    a.port = htons((uint16_t)port);
    out->v6[out->n6++].a = a;
  }
}

int lan_first_read(int fd, void *conn, int expect_cmd, int role) {
  uint8_t buf[LAN_FIRST_PKT_MAX];
  // Peeks, so an incomplete frame stays in the socket and can be looked at again on the next
  // event. Returns 1 when a frame was handled, 0 to wait for more and -1 to give up the
  // connection.
  ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  if (n < CMDHEAD_SIZE) return 0;
  int cmd = 0, ver = 0, body = 0;
  if (!pbp_unpack_header(&cmd, &ver, &body, buf, (int)n)) return -1;
  if (cmd != expect_cmd) return -1;
  int whole = CMDHEAD_SIZE + body;
  // A frame longer than the buffer could not be peeked at whole, so waiting for it would not end.
  if (whole > LAN_FIRST_PKT_MAX) return -1;
  if (whole > n) return n >= LAN_FIRST_PKT_MAX ? -1 : 0;
  // Takes exactly the frame. Bytes behind it may already belong to the tunnel and stay in the
  // socket for the transport.
  ssize_t got = recv(fd, buf, (size_t)whole, MSG_DONTWAIT);
  if (got != whole) return -1;
  // Limits the dispatch to the LAN commands of this role, whatever else is registered in the
  // command table.
  pbp_cmdset_t allowed = pbp_set_lan(role);
  int left = 0;
  pbp_unpack_buf_in(conn, buf, whole, &left, &allowed);
  return 1;
}

int tunnel_tcplan_init(const char *, int role, tm_establish_ack_fn ack) {
  s_ack = ack;
  // Any role other than 1 counts as the caller. The role also decides which two messages are
  // registered, so a side does not handle the requests or answers meant for the other.
  s_role = role == 1 ? 1 : 0;
  if (s_role == 1) {
    pbp_register_cmdhnd(QV_LANCHECKING_REQ, cb_recv_LanCheckingReq, nullptr);
    pbp_register_cmdhnd(QV_GET_LAN_INFO_REQ, cb_recv_GetLanInfoReq, nullptr);
  } else {
    pbp_register_cmdhnd(QV_LANCHECKING_RESP, cb_recv_LanCheckingResp, nullptr);
    pbp_register_cmdhnd(QV_GET_LAN_INFO_RESP, cb_recv_GetLanInfoResp, nullptr);
  }
  return 0;
}

int tunnel_tcplan_uninit(void) { return 0; }

int tunnel_tcplan_start(tm_start_params_t *params, tm_tunnel_t *tunnel, int, tm_mgr_t *) {
  if (tm_kind_check_start(params, tunnel) != 0) return TP_ERR_PARAM;
  // Addresses travel through signalling; while that is not ready the start counts as accepted, and
  // the timer runs it again.
  if (tm_kind_wait_signalling(tunnel, "tcplan_restart_timer", on_tcplan_restart_timer)) return 0;
  // Data from an earlier start is kept, so a restart advertises the same listeners and ports.
  if (!tunnel->kind_data) {
    auto *d = new (std::nothrow) lan_tundata();
    if (!d) {
      TPLOG(LOGLEV_ERROR, "Error:lan_tundata is nil");
      return TP_ERR_NOMEM;
    }
    lan_start_local_server(tunnel, d);
    tunnel->kind_data = d;
  }
  lan_tundata *d = data_of(tunnel);
  send_GetLanInfoReq(tunnel, d->mine, d->port4, d->port6);
  tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  TPLOG(LOGLEV_INFO, "LAN:try to connect remote:%s by tunnel: tcplan", remote_of(tunnel));
  return 0;
}

int tunnel_tcplan_stop(tm_tunnel_t *tunnel) {
  if (!tunnel) return 0;
  if (tunnel->hnd) tphnd_destroy(tunnel->hnd);
  // The fields are cleared after their handles are destroyed, so a second stop finds nothing to
  // do. The disconnect path can call this for a tunnel that has already failed.
  tunnel->hnd = nullptr;
  if (tunnel->restart_timer) tphnd_destroy(tunnel->restart_timer);
  tunnel->restart_timer = nullptr;
  tundata_free(data_of(tunnel));
  tunnel->kind_data = nullptr;
  return 0;
}

}  // extern "C"
