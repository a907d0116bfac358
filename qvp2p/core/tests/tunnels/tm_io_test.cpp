// The transport's tunnel I/O through the manager (tm_writev, tm_readv,
// tm_hnd), the urgent packets of a live session, and a LAN handle error whose
// lost callback refreshes or destroys the session. The LAN tunnel is a real
// TCP handle accepted on loopback; the test holds the other end as a plain
// socket. A UDP tunnel is a fake NPTU handle that keeps its datagrams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>

#include "funnel.h"
#include "ikcp_env.h"
#include "ikcp_fmt.h"
#include "pbp.h"
#include "svm.h"
#include "tcpsession.pb-c.h"
#include "tm_test_util.h"
#include "tp_tcp.h"
#include "tpconn.h"

namespace {

using tmtest::hooks;

// ---- the LAN tunnel: a TCP handle accepted on loopback ----

struct lan_end {
  tphnd_t *listen = nullptr;
  tphnd_t *hnd = nullptr;  // the accepted tunnel handle
  tm_mgr_t *tm = nullptr;
};

// The kind's handle callback: readiness goes to the manager, an error ends
// the tunnel; each notify is the last thing done with the record.
int g_in_kind_frame = 0;
int g_stops_at_lost = -1;  // depth of the kind's handle callback
int g_lost_inside = 0;     // lost callbacks that ran inside it

void lan_cb(tphnd_t *h, int event, int state, void *ud) {
  struct depth {
    depth() { ++g_in_kind_frame; }
    ~depth() { --g_in_kind_frame; }
  } d;
  auto *e = static_cast<lan_end *>(ud);
  if (h == e->listen) return;
  if (!e->hnd) {
    if (event == TPHND_EVT_CONNECTED && state == TPHND_STATE_CONNECTED) e->hnd = h;
    return;
  }
  if (h != e->hnd || !e->tm) return;
  switch (event) {
    case TPHND_EVT_READABLE:
      _tm_canread_notify("nas", TUNNEL_LAN, e->tm);
      return;
    case TPHND_EVT_WRITABLE:
      _tm_canwrite_notify("nas", TUNNEL_LAN, e->tm);
      return;
    case TPHND_EVT_ERROR:
    case TPHND_EVT_TIMEOUT:
      _tm_disconnect_notify("nas", TUNNEL_LAN, e->tm);
      return;
    default:
      return;
  }
}
void nop_recv(tphnd_t *, const void *, int, void *) {}

// One decoded segment of the tunnel stream (transport without AES).
struct seg {
  uint32_t conv;
  uint8_t cmd;
  std::vector<uint8_t> body;
};
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

class TmIo : public tmtest::fixture {
 protected:
  lan_end end_;
  lan_end peer_end_;  // the peer session's end, when the test makes one
  int peer_ = -1;     // the test's end of the LAN tunnel
  std::vector<uint8_t> stream_;

  void SetUp() override {
    tmtest::fixture::SetUp();
    for (int k : {TUNNEL_NPTU, TUNNEL_RELAY, TUNNEL_NPTT}) g_thnds[k].start = nullptr;
  }
  void TearDown() override {
    if (peer_end_.hnd) tphnd_destroy(peer_end_.hnd);
    if (end_.listen) tphnd_destroy(end_.listen);
    if (peer_ >= 0) close(peer_);
    _qvtp_destroy_impl("nas");
    pass();
    tmtest::fixture::TearDown();
  }
  // A caller session whose LAN tunnel is a connected loopback handle and
  // whose transport block exists (no AES).
  tm_mgr_t *connected(hooks *h) {
    coctx_t *ctx = session("nas", 0, h);
    tm_mgr_t *tm = ctx->pmgr;
    EXPECT_EQ(0, tm_client_start_all(tm, "tok", 0));
    tunswap_t a{};
    a.caller = const_cast<char *>("dev-1");
    a.callee = const_cast<char *>("nas");
    a.kcp_conv = tm->tunswap.kcp_conv;
    a.conv_eigen = 5;
    tm_tunnel_t *out = nullptr;
    EXPECT_EQ(0, cb_tunnel_establish_ack(0, TUNNEL_LAN, 0, &a, &out));
    EXPECT_NE(nullptr, ctx->kcp);
    tp_tcp_params_t p{};
    p.bind_host = "127.0.0.1";
    p.conn_cb = lan_cb;
    p.recv_cb = nop_recv;
    p.user_data = &end_;
    p.no_buffer = 1;
    EXPECT_EQ(0, tp_tcp_start_server(&p));
    end_.listen = p.hnd;
    peer_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)p.bind_port);
    EXPECT_EQ(0, connect(peer_, (sockaddr *)&sa, sizeof sa));
    for (int i = 0; i < 200 && !end_.hnd; ++i) pass();
    EXPECT_NE(nullptr, end_.hnd);
    tm->tunnels[TUNNEL_LAN]->hnd = end_.hnd;
    end_.tm = tm;
    _tm_connected_notify("nas", TUNNEL_LAN, tm);
    return tm;
  }
  coctx_t *ctx() { return pctx_sets_get("nas"); }
  // Reads what the manager wrote to the tunnel and decodes whole segments.
  std::vector<seg> segments() {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      stream_.insert(stream_.end(), buf, buf + n);
    }
    std::vector<seg> out;
    size_t at = 0;
    while (stream_.size() - at >= IKCP_HEAD_LEN) {
      uint32_t len = le32(&stream_[at + 20]);
      if (stream_.size() - at < IKCP_HEAD_LEN + len) break;
      seg s{le32(&stream_[at]), stream_[at + 4], {}};
      s.body.assign(stream_.begin() + (long)at + IKCP_HEAD_LEN, stream_.begin() + (long)(at + IKCP_HEAD_LEN + len));
      out.push_back(std::move(s));
      at += IKCP_HEAD_LEN + len;
    }
    stream_.erase(stream_.begin(), stream_.begin() + (long)at);
    return out;
  }
};

// ---- I/O ----

TEST_F(TmIo, WriteAndReadKeepTheBooks) {
  hooks h;
  tm_mgr_t *tm = connected(&h);
  coctx_t *c = ctx();
  tm_tunnel_t *lan = tm->tunnels[TUNNEL_LAN];
  segments();  // what the connect itself sent
  tm->traffic[TUNNEL_LAN] = tm_traffic_t{};
  int32_t leaked = c->funnel.leaked, input = c->funnel.input;
  tmtest::advance(7);
  uint64_t now = g_cur_rel_time_ms.load();

  uint8_t a[10], b[20];
  memset(a, 'a', sizeof a);
  memset(b, 'b', sizeof b);
  struct iovec out[2] = {{a, sizeof a}, {b, sizeof b}};
  EXPECT_EQ(30, tm_writev(c, TUNNEL_LAN, nullptr, out, 2, 30));
  EXPECT_EQ(now, lan->last_send_ms);
  EXPECT_EQ(30u, tm->traffic[TUNNEL_LAN].sent);
  EXPECT_EQ(leaked + 30, c->funnel.leaked) << "the funnel's leak side";
  uint8_t got[30];
  ASSERT_EQ(30, recv(peer_, got, sizeof got, MSG_WAITALL));
  EXPECT_EQ('a', got[9]);
  EXPECT_EQ('b', got[10]);

  tmtest::advance(5);
  ASSERT_EQ(12, send(peer_, "hello, world", 12, 0));
  uint8_t r1[5], r2[32];
  struct iovec in[2] = {{r1, sizeof r1}, {r2, sizeof r2}};
  int n = -1;
  for (int i = 0; i < 100 && n <= 0; ++i) {
    n = tm_readv(c, TUNNEL_LAN, nullptr, in, 2);
    if (n <= 0) usleep(1000);
  }
  EXPECT_EQ(12, n);
  EXPECT_EQ(0, memcmp(r1, "hello", 5));
  EXPECT_EQ(0, memcmp(r2, ", world", 7));
  EXPECT_EQ(g_cur_rel_time_ms.load(), lan->last_recv_ms);
  EXPECT_EQ(12u, tm->traffic[TUNNEL_LAN].received);
  EXPECT_EQ(input + 12, c->funnel.input) << "the funnel's input";
  EXPECT_EQ(30u, tm->traffic[TUNNEL_LAN].sent) << "reading leaves the sending side";
}

TEST_F(TmIo, ShortWriteFollowsWritability) {
  hooks h;
  tm_mgr_t *tm = connected(&h);
  coctx_t *c = ctx();
  tphnd_t *hnd = tm->tunnels[TUNNEL_LAN]->hnd;
  int small = 4096;
  setsockopt(hnd->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  tphnd_writevt_unfollow(hnd, -1);
  ASSERT_EQ(0, hnd->evtype & ET_WRITE);
  static uint8_t big[65536];
  struct iovec iov = {big, sizeof big};
  int n = 0;
  for (int i = 0; i < 1000; ++i) {
    n = tm_writev(c, TUNNEL_LAN, nullptr, &iov, 1, (int)sizeof big);
    if (n < (int)sizeof big) break;
  }
  EXPECT_LT(n, (int)sizeof big) << "the socket filled up";
  EXPECT_NE(0, hnd->evtype & ET_WRITE) << "writability followed after the short write";
}

// ---- a fake NPTU handle that keeps its datagrams ----

struct dgrams {
  std::vector<std::vector<uint8_t>> sent;
  std::deque<std::vector<uint8_t>> inbox;
  int vector_calls = 0;
};
dgrams g_dg;
int dg_send(tphnd_t *, const void *d, int len) {
  auto *p = static_cast<const uint8_t *>(d);
  g_dg.sent.emplace_back(p, p + len);
  return len;
}
int dg_recv(tphnd_t *, void *buf, int size) {
  if (g_dg.inbox.empty()) return -1;
  auto d = g_dg.inbox.front();
  g_dg.inbox.pop_front();
  int n = std::min(size, (int)d.size());
  memcpy(buf, d.data(), (size_t)n);
  return n;
}
int dg_sendv(tphnd_t *, const struct iovec *, int) { return ++g_dg.vector_calls, -1; }
int dg_recvv(tphnd_t *, struct iovec *, int) { return ++g_dg.vector_calls, -1; }
int dg_destroy(tphnd_t *h) {
  tpconn_info_delete(h);
  return 0;
}

TEST_F(TmIo, UdpTunnelMovesOneDatagramPerCall) {
  const tphnd_funcs_t saved = tphnd_funcs[TPCONN_TYPE_NPTU];
  tphnd_funcs_t row{dg_send, dg_recv, dg_sendv, dg_recvv, nullptr, dg_destroy};
  ASSERT_EQ(0, tphnd_funcs_register(TPCONN_TYPE_NPTU, &row));
  g_dg = dgrams{};
  hooks h;
  coctx_t *c = session("nas", 0, &h);
  tm_mgr_t *tm = c->pmgr;
  ASSERT_EQ(0, _tm_tunnel_ctx_create(tm, TUNNEL_NPTU));
  tphnd_t *hnd = tpconn_info_new("fake-nptu", TPCONN_TYPE_NPTU, nullptr, 0, nullptr, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(nullptr, hnd);
  tm->tunnels[TUNNEL_NPTU]->hnd = hnd;

  uint8_t a[3] = {1, 2, 3}, b[4] = {4, 5, 6, 7}, d[2] = {8, 9};
  struct iovec three[3] = {{a, 3}, {b, 4}, {d, 2}};
  EXPECT_EQ(9, tm_writev(c, TUNNEL_NPTU, nullptr, three, 3, 9));
  ASSERT_EQ(1u, g_dg.sent.size()) << "three areas leave as one datagram";
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}), g_dg.sent[0]);
  EXPECT_EQ(9u, tm->traffic[TUNNEL_NPTU].sent);
  // More than one datagram can hold is not cut into several.
  static uint8_t big[1500];
  struct iovec two_big[2] = {{big, sizeof big}, {big, sizeof big}};
  EXPECT_EQ(-1, tm_writev(c, TUNNEL_NPTU, nullptr, two_big, 2, 3000));
  EXPECT_EQ(1u, g_dg.sent.size());

  std::vector<uint8_t> in(300);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (uint8_t)(i * 7);
  g_dg.inbox.push_back(in);
  g_dg.inbox.push_back({0xEE});
  std::vector<uint8_t> r1(24), r2(2000);
  struct iovec areas[2] = {{r1.data(), r1.size()}, {r2.data(), r2.size()}};
  EXPECT_EQ(300, tm_readv(c, TUNNEL_NPTU, nullptr, areas, 2)) << "the datagram arrives whole";
  std::vector<uint8_t> joined(r1);
  joined.insert(joined.end(), r2.begin(), r2.begin() + 276);
  EXPECT_EQ(in, joined);
  EXPECT_EQ(1, tm_readv(c, TUNNEL_NPTU, nullptr, areas, 2)) << "the next datagram on the next call";
  EXPECT_EQ(0xEE, r1[0]);
  EXPECT_EQ(301u, tm->traffic[TUNNEL_NPTU].received);
  EXPECT_EQ(0, g_dg.vector_calls) << "the vector operations are not used on a UDP kind";

  tm->tunnels[TUNNEL_NPTU]->hnd = nullptr;
  tphnd_destroy(hnd);
  tphnd_funcs_register(TPCONN_TYPE_NPTU, &saved);
}

TEST_F(TmIo, HandleOnlyOfAConnectedKindOfALiveSession) {
  hooks h;
  tm_mgr_t *tm = connected(&h);
  coctx_t *c = ctx();
  EXPECT_EQ(end_.hnd, tm_hnd(TUNNEL_LAN, c));
  EXPECT_EQ(0, tm_role(c));
  struct row {
    const char *what;
    std::function<void()> set, undo;
    int kind;
  } rows[] = {
      {"connecting", [&] { tm->tunnels[TUNNEL_LAN]->state = TUNNEL_STATE_CONNECTING; },
       [&] { tm->tunnels[TUNNEL_LAN]->state = TUNNEL_STATE_CONNECTED; }, TUNNEL_LAN},
      {"failed", [&] { tm->tunnels[TUNNEL_LAN]->state = TUNNEL_STATE_FAIL; },
       [&] { tm->tunnels[TUNNEL_LAN]->state = TUNNEL_STATE_CONNECTED; }, TUNNEL_LAN},
      {"no record", [] {}, [] {}, TUNNEL_NPTU},
      {"not a kind", [] {}, [] {}, 4},
      {"dead context", [&] { c->dead = 1; }, [&] { c->dead = 0; }, TUNNEL_LAN},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    r.set();
    EXPECT_EQ(nullptr, tm_hnd(r.kind, c));
    r.undo();
  }
  EXPECT_EQ(nullptr, tm_hnd(TUNNEL_LAN, nullptr));
  EXPECT_EQ(end_.hnd, tm_hnd(TUNNEL_LAN, c));
}

// ---- urgent packets ----

int urgent(coctx_t *c, int cmd, std::vector<uint8_t> body) {
  kcpseg_t s{};
  s.cmd = (uint8_t)cmd;
  s.data = body.data();
  s.len = (uint32_t)body.size();
  return tm_on_recv_urgent_pkt(c->kcp, &s, c);
}

// What the peer's transport hands to its session core.
std::vector<std::pair<int, std::vector<uint8_t>>> g_peer_urgent;
int peer_urgent(ikcp_t *kcp, kcpseg_t *s, void *coctx) {
  g_peer_urgent.emplace_back(s->cmd, std::vector<uint8_t>(s->data, s->data + s->len));
  return tm_on_recv_urgent_pkt(kcp, s, coctx);
}

TEST_F(TmIo, DetectRequestIsAnsweredWithItsCount) {
  // The peer: a callee session of "dev-1" with its own manager and block,
  // on the other end of the loopback connection.
  hooks h, hp;
  tm_mgr_t *tm = connected(&h);
  coctx_t *c = ctx();
  close(peer_);
  peer_ = -1;
  coctx_t *pc = session("dev-1", 1, &hp);
  ASSERT_NE(nullptr, pc);
  lan_end &pe = peer_end_;
  tp_tcp_params_t p{};
  p.remote_host = "127.0.0.1";
  tphnd_addr_t local{};
  char lip[64];
  local.ip = lip;
  ASSERT_EQ(0, tphnd_addr(end_.listen, &local, nullptr));
  p.remote_port = local.port;
  p.conn_cb = lan_cb;
  p.recv_cb = nop_recv;
  p.user_data = &pe;
  p.no_buffer = 1;
  tphnd_destroy(end_.hnd);  // the next accepted connection is the caller's tunnel
  end_.hnd = nullptr;
  end_.tm = nullptr;
  tm->tunnels[TUNNEL_LAN]->hnd = nullptr;
  ASSERT_EQ(0, tp_tcp_create(&p));
  for (int i = 0; i < 400 && !(end_.hnd && pe.hnd); ++i) pass();
  ASSERT_TRUE(end_.hnd && pe.hnd);
  tm->tunnels[TUNNEL_LAN]->hnd = end_.hnd;
  end_.tm = tm;
  tm_mgr_t *ptm = pc->pmgr;
  ASSERT_EQ(0, _tm_tunnel_ctx_create(ptm, TUNNEL_LAN));
  ptm->tunnels[TUNNEL_LAN]->hnd = pe.hnd;
  pe.tm = ptm;
  pc->kcp = ikcp_create(tm->tunswap.kcp_conv, 0, pc, nullptr, 0, 16);
  ikcp_set_urgent(pc->kcp, peer_urgent);
  g_peer_urgent.clear();
  _tm_connected_notify("dev-1", TUNNEL_LAN, ptm);
  _tm_connected_notify("nas", TUNNEL_LAN, tm);
  // The two blocks agree on the tunnel (the caller's switch request went to
  // the first connection, so it waits for its repeat).
  for (int i = 0; i < 40 && c->kcp->kbuf->tmstat != TMSTAT_OK; ++i) {
    tmtest::advance(100);
    pass();
  }
  ASSERT_EQ(TMSTAT_OK, c->kcp->kbuf->tmstat);

  urgent(c, IKCP_CMD_DETECT_REQ, {TUNNEL_LAN, 42});
  urgent(c, IKCP_CMD_DETECT_REQ, {4, 43});         // not a kind
  urgent(c, IKCP_CMD_DETECT_REQ, {TUNNEL_LAN});    // too short
  urgent(c, IKCP_CMD_DETECT_REQ, {TUNNEL_NPTT, 44});  // no record
  std::vector<std::vector<uint8_t>> answers;
  for (int i = 0; i < 100; ++i) {
    pass();
    answers.clear();
    for (auto &[cmd, body] : g_peer_urgent)
      if (cmd == IKCP_CMD_DETECT_RESP) answers.push_back(body);
    if (!answers.empty()) break;
  }
  for (int i = 0; i < 10; ++i) pass();
  answers.clear();
  for (auto &[cmd, body] : g_peer_urgent)
    if (cmd == IKCP_CMD_DETECT_RESP) answers.push_back(body);
  ASSERT_EQ(1u, answers.size()) << "one answer, to the valid request";
  EXPECT_EQ((std::vector<uint8_t>{TUNNEL_LAN, 42}), answers[0]);

  // And the other way: the peer's probe of the same count measures latency.
  tm_tunnel_t *plan = ptm->tunnels[TUNNEL_LAN];
  plan->detect_cnt = 7;
  plan->detect_ms = g_cur_rel_time_ms.load();
  tmtest::advance(12);
  EXPECT_GT(ikcp_send_detect_pkg(pc->kcp, TUNNEL_LAN, IKCP_CMD_DETECT_REQ, 7), 0);
  for (int i = 0; i < 100 && plan->latency_ms < 0; ++i) pass();
  EXPECT_EQ(12, plan->latency_ms);
  ptm->tunnels[TUNNEL_LAN]->hnd = nullptr;
  tphnd_destroy(pe.hnd);
  pe.hnd = nullptr;
  _qvtp_destroy_impl("dev-1");
}

// The meta path: a framed message inside command 106.
std::vector<uint8_t> meta_event(const Tcpsession__SvbChannelEvent &ev) {
  uint8_t *buf = nullptr;
  int len = 0;
  EXPECT_EQ(0, pbp_pack_SvbChannelEvent(&ev, &buf, &len));
  std::vector<uint8_t> v(buf, buf + len);
  free(buf);
  return v;
}

struct svm_seen {
  int actions = 0;
  void *ud = nullptr;
};
svm_seen g_svm_seen;
int svm_action(const char *, void *, server_info_t *, const mchan_t *, void *ud, const uint8_t *, int len) {
  g_svm_seen.actions++;
  g_svm_seen.ud = ud;
  return len;
}
int svm_chan_nop(const char *, void *, server_info_t *, const mchan_t *, void *) { return 0; }
int g_cmd10_calls = 0;
void on_cmd10(void *, void *, void *, int) { g_cmd10_calls++; }

TEST_F(TmIo, MetaCarriesOnlyChannelEventsToThisSession) {
  hooks h;
  tm_mgr_t *tm = connected(&h);
  (void)tm;
  coctx_t *c = ctx();
  // A channel of the session: one callee slot whose destination is a local
  // listener (the Open leaves it connecting).
  g_svm_seen = svm_seen{};
  c->svm = svm_create_new(c->remote_peerid, 1, svm_action, svm_chan_nop, svm_chan_nop, c);
  ASSERT_NE(nullptr, c->svm);
  c->svm->funnel = &c->funnel;
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(lfd, (sockaddr *)&sa, sizeof sa));
  ASSERT_EQ(0, listen(lfd, 4));
  socklen_t sl = sizeof sa;
  getsockname(lfd, (sockaddr *)&sa, &sl);
  mchan_t mc{};
  mc.host = htonl(INADDR_LOOPBACK);
  mc.port = sa.sin_port;
  mc.chid = 3;
  mc.chseq = 9;
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodOpen);
  ASSERT_EQ(0, svm_open(c, &mc, nullptr, 0, 0));
  srv_conn_t *slot = &svm_srvinfo_at(c->svm, 0)->chans[3];

  Tcpsession__SvbChannelEvent ev = TCPSESSION__SVB_CHANNEL_EVENT__INIT;
  ev.epoch = 4;
  ev.type = 0;
  ev.evtype = 0;  // pause
  ev.action = 0;
  ev.host = mc.host;
  ev.port = mc.port;
  ev.chid = 3;
  ev.chseq = 9;
  auto pause = meta_event(ev);

  // A frame of command 10 inside 106 changes nothing.
  pbp_register_cmdhnd(QV_REMOTECTL_RESP, on_cmd10, nullptr);
  std::vector<uint8_t> cmd10 = pause;
  cmd10[5] = QV_REMOTECTL_RESP;
  urgent(c, IKCP_CMD_META, cmd10);
  pbp_register_cmdhnd(QV_REMOTECTL_RESP, nullptr, nullptr);
  EXPECT_EQ(0, g_cmd10_calls) << "not a meta command";
  EXPECT_EQ(0, slot->paused);
  EXPECT_EQ(0, g_svm_seen.actions);

  urgent(c, IKCP_CMD_META, pause);
  EXPECT_EQ(1, slot->paused) << "the event reached this session's channel";
  EXPECT_EQ(1, g_svm_seen.actions) << "and was answered";
  EXPECT_EQ(c, g_svm_seen.ud);

  // The registration of 105 is clear again: the same frame read outside the
  // meta path reaches no session.
  ev.evtype = 1;  // restore
  auto restore = meta_event(ev);
  int left = 0;
  pbp_unpack_buf(c->remote_peerid, restore.data(), (int)restore.size(), &left);
  EXPECT_EQ(1, slot->paused);
  EXPECT_EQ(1, g_svm_seen.actions);
  urgent(c, IKCP_CMD_META, restore);
  EXPECT_EQ(0, slot->paused);
  EXPECT_EQ(2, g_svm_seen.actions);

  svm_t *svm = c->svm;
  c->svm = nullptr;
  svm_delete_dst_addr(svm, 0, 0, 0, 0);
  close(lfd);
}

// ---- a LAN handle error inside the kind's callback ----

// The policy's actions, noting whether they run inside the kind's frame.
void note_lost() {
  if (g_in_kind_frame) g_lost_inside++;
  g_stops_at_lost = tmtest::g_kinds.stops[TUNNEL_LAN];
}
void refresh_own(hooks *h) {
  note_lost();
  tmtest::refresh_own(h);
}
void destroy_own(hooks *h) {
  note_lost();
  tmtest::destroy_own(h);
}

TEST_F(TmIo, HandleErrorWithALostCallbackThatRefreshesOrDestroys) {
  struct row {
    const char *what;
    void (*action)(hooks *);
  } rows[] = {{"refresh", refresh_own}, {"destroy", destroy_own}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    hooks h;
    h.peer = "nas";
    h.on_lost = r.action;
    stream_.clear();
    tm_mgr_t *tm = connected(&h);
    pass();
    ASSERT_EQ(1, h.conned);
    // The peer resets the connection: the handle's callback reports it to
    // the manager, whose disconnect path stops the kind inside that callback.
    linger lg{1, 0};
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer_);
    peer_ = -1;
    for (int i = 0; i < 200 && tm->tm_state != TM_STATE_DISCONNECTED; ++i) pass();
    // The pass that saw the error may already run the deferred callback;
    // never inside the kind's frame, and exactly once.
    pass();
    EXPECT_EQ(1, h.lost);
    EXPECT_EQ(0, g_lost_inside) << "the callback ran after the kind's frame returned";
    EXPECT_EQ(1, g_stops_at_lost) << "the kind was stopped once before the callback";
    end_.hnd = nullptr;
    end_.tm = nullptr;
    tmtest::expect_refreshed_or_gone("nas", r.action == refresh_own);
    _qvtp_destroy_impl("nas");
    pass();
    coctx_reap();
    tphnd_destroy(end_.listen);
    end_.listen = nullptr;
    tmtest::g_kinds = tmtest::kinds_log{};
  }
}

}  // namespace
