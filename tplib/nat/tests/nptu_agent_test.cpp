// The UDP agent driven directly with synthetic time: two agents (or an agent
// and a scripted peer socket) on 10.200.0.1 in the test's namespace, real
// UDP sockets, so seconds of protocol run in milliseconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dict.h"
#include "nat_test_log.h"
#include "nat_internal.h"
#include "nptu_agent.h"
#include "sock.h"
#include "tp_log.h"

namespace {

const char *kIp = "10.200.0.1";
using nat_test_log::log_text;
// GoogleTest takes ownership of the environment. It is registered during static initialisation,
// before the tests run, and the variable exists only to make that call happen.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test_log::env("nptu_agent"));

size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// ---- Agents ----

struct probe {
  // Every state change in order, so that a test can require exactly one: {2} for connected, {3}
  // for failed.
  std::vector<int> states;
  int gathered = 0;
  bool release_on_state = false;
  bool release_on_gather = false;
  nptu_agent_t *self = nullptr;
};

// The state is recorded first, because the agent may be destroyed here. Clearing self is how the
// test learns that it is gone.
void on_state(nptu_agent_t *a, int state, void *u) {
  auto *p = static_cast<probe *>(u);
  p->states.push_back(state);
  if (p->release_on_state) {
    nptu_destroy(a);
    p->self = nullptr;
  }
}
void on_gather(nptu_agent_t *a, void *u) {
  auto *p = static_cast<probe *>(u);
  ++p->gathered;
  if (p->release_on_gather) {
    nptu_destroy(a);
    p->self = nullptr;
  }
}

nptu_agent_t *make(probe *p, const char *name, int controlling, uint64_t now, const char *stun = nullptr,
                   uint16_t stun_port = 0) {
  nptu_config_t c{};
  c.remote_agent_name = name;
  c.stun_server_host = stun;
  c.stun_server_port = stun_port;
  c.local_ip = kIp;
  c.state_cb = on_state;
  c.gather_done_cb = on_gather;
  c.user_data = p;
  // Without a server, gathering ends inside nptu_create, so on_gather can run before this
  // assignment. If it releases the agent, creation returns null and self stays null.
  p->self = nptu_create(&c, controlling, now);
  return p->self;
}

std::string sdp_of(nptu_agent_t *a) {
  char buf[ICE_SDP_BUF_SIZE];
  EXPECT_EQ(nptu_get_local_sdp(a, buf, sizeof(buf)), 0);
  return buf;
}

// Returns host byte order, so that tests can compare with plain numbers; the address structure
// holds the port in network order.
uint16_t port_of(int fd) {
  ipaddr_t a;
  sock_sockname(fd, &a);
  return ntohs(a.port);
}

addr_record_t rec(const char *ip, uint16_t port) {
  // Zeroed first: an IPv4 address fills only the first 4 bytes of the address field, and the rest
  // should not hold chance values when records are compared.
  addr_record_t r{};
  r.family = AF_INET;
  inet_pton(AF_INET, ip, r.address);
  r.port = htons(port);
  return r;
}

// Runs agents on synthetic time in 10 ms steps until done() or max_ms; user
// datagrams read by agent i go to got[i].
struct runner {
  // The three vectors share one index. A released agent's slot is set to null, not erased, so that
  // the others keep their numbers.
  std::vector<nptu_agent_t *> agents;
  std::vector<uint64_t> due;
  std::vector<std::vector<std::string>> got;
  // Agents that run here must be created with this same clock, because their timers are compared
  // with it. A test that uses another start sets it before calling add().
  uint64_t now = 1000000;
  void add(nptu_agent_t *a) {
    agents.push_back(a);
    due.push_back(now);
    got.emplace_back();
  }
  void step() {
    for (size_t i = 0; i < agents.size(); ++i) {
      nptu_agent_t *a = agents[i];
      if (!a) continue;
      char buf[NPTU_RECV_BUF_SIZE];
      int len = 0;
      // A return of 1 means one user datagram, so the loop takes these one by one until there are
      // no more. STUN traffic is handled inside the call.
      while (nptu_agent_input(a, buf, sizeof(buf), &len, now, nptu_agent_get_sock4(a)) == 1)
        got[i].emplace_back(buf, (size_t)len);
      if (now >= due[i]) {
        int interval = 0;
        nptu_agent_dispatch(a, now, &interval);
        // The agent chooses its next dispatch, but never sooner than 50 ms: an interval of 0 gives
        // a call on every fifth 10 ms step. Input is read on each step regardless.
        due[i] = now + (uint64_t)(interval < 50 ? 50 : interval);
      }
    }
  }
  bool run(const std::function<bool()> &done, uint64_t max_ms) {
    // The limit is included, so 2,000 ms means up to 201 steps. On success the clock stays at the
    // step that met the condition, and a test can go on from there.
    for (uint64_t t = 0; t <= max_ms; t += 10, now += 10) {
      step();
      if (done()) return true;
    }
    return false;
  }
};

// The caller's text to the callee, then the callee's back (the signalling
// order); then both run until connected.
bool connect_agents(runner &run, nptu_agent_t *a, nptu_agent_t *b, uint64_t max_ms) {
  // The second call is not made if the first fails. B knows A's candidates before A learns B's, as
  // in real signalling.
  if (nptu_set_remote_sdp(b, sdp_of(a).c_str()) != 0 || nptu_set_remote_sdp(a, sdp_of(b).c_str()) != 0) return false;
  run.add(a);
  run.add(b);
  return run.run([&] { return a->state == 2 && b->state == 2; }, max_ms);
}

// ---- A scripted peer: one UDP socket and its own ufrag/pwd ----

struct fake_peer {
  // Stands in for a remote agent but does nothing by itself: it has no timers and never answers
  // unless a test calls send(). Port 0 lets the system choose a free port.
  int fd = -1;
  std::string ufrag = "peer", pwd = "PPPPPPPPPPPPPPPPPPPPPP";
  fake_peer() { EXPECT_EQ(sock_udp_create(kIp, 0, &fd), 0); }
  ~fake_peer() { sock_close_fd(fd); }
  uint16_t port() const { return port_of(fd); }
  // Offers a single host candidate, so an agent given this text has one peer entry, which the
  // tests reach as entries[0].
  std::string sdp() const {
    return "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=candidate:1 1 UDP 0 " + kIp + " " +
           std::to_string(port()) + " typ host\r\na=end-of-candidates\r\n";
  }
  // One datagram: its bytes and sender; false when none is queued.
  bool recv(st_msg_t *m, ipaddr_t *from, std::string *raw = nullptr) {
    uint8_t buf[2048];
    int len = 0, err = 0;
    if (sock_recvfrom2(fd, buf, sizeof(buf), from, &len, &err) != 0) return false;
    if (raw) raw->assign((char *)buf, (size_t)len);
    // Bytes that are not a readable STUN message also give false, which would end a drain() early.
    // The raw copy is made before parsing because integrity is computed over the exact bytes
    // received.
    return st_read_msg(buf, len, m) >= 0;
  }
  int drain() {
    st_msg_t m;
    ipaddr_t f;
    int n = 0;
    while (recv(&m, &f)) ++n;
    return n;
  }
  void send(const st_msg_t &m, const char *key, const ipaddr_t &to) {
    uint8_t buf[1024];
    // The writer returns the space left over, not the length: with 1,000 of 1,024 bytes left, 24
    // are sent. A null key gives an unsigned message.
    int left = st_write_msg(buf, sizeof(buf), &m, key);
    ASSERT_GT(left, 0);
    ASSERT_EQ(sock_upair_send(fd, buf, (int)sizeof(buf) - left, &to), 0);
  }
};

ipaddr_t agent_addr(nptu_agent_t *a) {
  ipaddr_t to;
  sock_set_addr(&to, kIp, port_of(nptu_agent_get_sock4(a)));
  return to;
}

TEST(NptuAgent, PortsFollowTheNameHash) {
  nat_default_route_ip_fn old = g_nat_default_route_ip;
  // Supplies an IPv6 address for creation without needing a real IPv6 route. The old function is
  // put back before the first assertion, so a failure can't leave the hook set for later tests.
  g_nat_default_route_ip = [](ipaddr_t *a, int) {
    sock_set_addr6(a, "fd00::1", 0);
    return a;
  };
  probe p1, p2;
  const char *name = "NPTU_porttest";
  uint32_t h = dict_hash(name, (int)strlen(name));
  nptu_agent_t *a = make(&p1, name, 1, 0);
  nptu_agent_t *b = make(&p2, name, 1, 0);
  g_nat_default_route_ip = old;
  ASSERT_TRUE(a && b);
  // The low 15 bits of the hash give ports from 10000 to 42767. The IPv6 port uses the hash
  // shifted left by one: a hash of 5 gives 10005 for IPv4 and 10010 for IPv6.
  EXPECT_EQ(port_of(nptu_agent_get_sock4(a)), 10000 + (h & 0x7FFF));
  ASSERT_GE(nptu_agent_get_sock6(a), 0);
  EXPECT_EQ(port_of(nptu_agent_get_sock6(a)), 10000 + ((h << 1) & 0x7FFF));
  // The second agent has the same name and therefore the same first choice. That port is taken, so
  // it has to settle on another one instead of failing.
  EXPECT_NE(port_of(nptu_agent_get_sock4(b)), port_of(nptu_agent_get_sock4(a)));
  EXPECT_NE(port_of(nptu_agent_get_sock6(b)), port_of(nptu_agent_get_sock6(a)));
  // The IPv6 socket takes only IPv6 traffic.
  int v6only = 0;
  socklen_t l = sizeof(v6only);
  getsockopt(nptu_agent_get_sock6(a), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &l);
  EXPECT_EQ(v6only, 1);
  EXPECT_NE(sdp_of(a).find("fd00:0000:0000:0000:0000:0000:0000:0001"), std::string::npos);
  nptu_destroy(a);
  nptu_destroy(b);
}

// Both sockets buffer a transport window of full datagrams (512 of them, a
// kernel cost of about 4 KiB each) each way; the default of about 200 KiB
// dropped most of every burst on receive.
TEST(NptuAgent, SocketsHoldATransportWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "the buffers pass the system ceiling only with CAP_NET_ADMIN";
  probe p;
  nptu_agent_t *a = make(&p, "NPTU_buffers", 1, 0);
  ASSERT_TRUE(a);
  for (int fd : {nptu_agent_get_sock4(a), nptu_agent_get_sock6(a)}) {
    if (fd < 0) continue;
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
      int size = 0;
      socklen_t l = sizeof(size);
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, opt, &size, &l), 0);
      // 512 * 4096 is 2,097,152 bytes. Linux reports twice the size that was asked for, because it
      // counts its own overhead, and the comparison is with that reported number.
      EXPECT_GE(size, 512 * 4096) << "fd " << fd << " opt " << opt;
    }
  }
  nptu_destroy(a);
}

TEST(NptuAgent, GuessedPortsAroundTheServerReflexivePort) {
  // The guesses checked here lie 1 to 8 and 257 to 264 above the known port. Results below 1024
  // are raised by 1024: 65535 + 2 wraps to 1 and becomes 1025.
  struct { uint16_t p; std::vector<uint16_t> must; } rows[] = {
      {40000, {40001, 40002, 40008, 40257, 40264}},
      {65535, {1024, 1280, 1025}},  // 65535+1 wraps to 0 -> 1024; +257 -> 256 -> 1280
  };
  for (auto &r : rows) {
    probe p;
    nptu_agent_t *a = make(&p, "guess", 1, 0);
    std::string text = "a=ice-ufrag:peer\na=ice-pwd:PPPPPPPPPPPPPPPPPPPPPP\na=candidate:1 1 UDP 0 203.0.113.5 " +
                       std::to_string(r.p) + " typ srflx raddr 0.0.0.0 rport 0\na=end-of-candidates\n";
    ASSERT_EQ(nptu_set_remote_sdp(a, text.c_str()), 0);
    std::set<uint16_t> ports;
    for (int i = 0; i < a->remote.candidates_cnt; ++i) {
      ports.insert(ntohs(a->remote.candidates[i].address.port));
      EXPECT_EQ(a->remote.candidates[i].type, ICE_CAND_TYPE_SRFLX);
    }
    // The known port and the 16 fixed guesses make 17; the total has a range because random ports
    // are added and equal ones are merged.
    EXPECT_GE(a->remote.candidates_cnt, 36) << "random ports may collide, rarely";
    EXPECT_LE(a->remote.candidates_cnt, 38);
    // One check entry for each candidate, with none left out for lack of room.
    EXPECT_EQ(a->entries_cnt, a->remote.candidates_cnt);
    for (uint16_t m : r.must) EXPECT_TRUE(ports.count(m)) << r.p << " misses " << m;
    for (uint16_t q : ports) EXPECT_GE(q, 1024);
    if (r.p == 40000) {
      for (int i = 1; i <= 8; ++i) EXPECT_TRUE(ports.count((uint16_t)(40000 + i)) && ports.count((uint16_t)(40256 + i)));
    }
    nptu_destroy(a);
  }
}

TEST(NptuAgent, ControllingAndControlledConnectAndCarryData) {
  probe pa, pb;
  runner run;
  nptu_agent_t *a = make(&pa, "conn_a", 1, run.now);
  nptu_agent_t *b = make(&pb, "conn_b", 0, run.now);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pa.gathered, 1) << "no server: gathering ends inside creation";
  // Signalling order: the caller's text to the callee, then the callee's back.
  ASSERT_TRUE(connect_agents(run, a, b, 2000));
  // Exactly one change each: no failure first, and no second report of the connection.
  EXPECT_EQ(pa.states, std::vector<int>{2});
  EXPECT_EQ(pb.states, std::vector<int>{2});
  ASSERT_TRUE(a->selected_entry && b->selected_entry);
  EXPECT_EQ(ntohs(a->selected_entry->addr.port), port_of(nptu_agent_get_sock4(b)));
  EXPECT_EQ(a->mode, 1);
  EXPECT_EQ(b->mode, 0);
  for (int i = 0; i < 20; ++i) {
    std::string d = "datagram " + std::to_string(i);
    ASSERT_EQ(nptu_agent_send_user_msg(a, d.data(), (int)d.size()), 0);
    ASSERT_EQ(nptu_agent_send_user_msg(b, d.data(), (int)d.size()), 0);
  }
  // All 40 datagrams are already queued in the sockets, so one step reads them. The clock need not
  // move, since user data doesn't wait for a dispatch.
  run.step();
  ASSERT_EQ(run.got[0].size(), 20u);
  ASSERT_EQ(run.got[1].size(), 20u);
  EXPECT_EQ(run.got[1][19], "datagram 19");
  nptu_destroy(a);
  nptu_destroy(b);
}

TEST(NptuAgent, RoleConflictsResolveToOneControllingAgent) {
  for (int start : {1, 0}) {
    probe pa, pb;
    runner run;
    nptu_agent_t *a = make(&pa, "role_a", start, run.now);
    nptu_agent_t *b = make(&pb, "role_b", start, run.now);
    // Set by hand before the agents exchange anything, so the result is known: with both
    // controlling, A holds the lower value and gives way. When both start controlled, only the sum
    // is checked, as either may take the role.
    a->tie_breaker = 1000;
    b->tie_breaker = 2000;
    ASSERT_TRUE(connect_agents(run, a, b, 3000)) << start;
    EXPECT_EQ(a->mode + b->mode, 1) << "exactly one controlling, start " << start;
    if (start == 1) {
      EXPECT_EQ(b->mode, 1) << "the lower tie-breaker yields";
    }
    nptu_destroy(a);
    nptu_destroy(b);
  }
}

TEST(NptuAgent, ScheduleThreeRequestsThenFailure) {
  probe p;
  fake_peer silent;
  uint64_t t0 = 5000;
  nptu_agent_t *a = make(&p, "sched", 1, t0);
  // The first request leaves inside this call, without a dispatch, so the socket already holds one
  // datagram.
  ASSERT_EQ(nptu_set_remote_sdp(a, silent.sdp().c_str()), 0);  // first request at t0
  EXPECT_EQ(silent.drain(), 1);
  int interval = 0;
  std::vector<uint64_t> sent_at = {t0};
  // The socket is emptied after each 10 ms step, so every request is tied to the step that sent
  // it. Requests go out at 0, 300 and 600 ms, and the failure comes one more interval later, at
  // 900.
  for (uint64_t t = t0 + 10; t <= t0 + 1000 && a->state == 0; t += 10) {
    nptu_agent_dispatch(a, t, &interval);
    if (silent.drain()) sent_at.push_back(t);
  }
  EXPECT_EQ(sent_at, (std::vector<uint64_t>{t0, t0 + 300, t0 + 600}));
  EXPECT_EQ(a->state, 3);
  EXPECT_EQ(a->dispatch_timestamp, t0 + 900) << "fails 900 ms after the entries started";
  EXPECT_EQ(p.states, std::vector<int>{3});
  nptu_destroy(a);

  // Without a remote text: 15 s after creation.
  probe q;
  nptu_agent_t *b = make(&q, "sched2", 1, t0);
  // The limit is exclusive: at exactly 15,000 ms the agent still waits, and one millisecond later
  // it fails.
  nptu_agent_dispatch(b, t0 + 15000, &interval);
  EXPECT_EQ(b->state, 0);
  nptu_agent_dispatch(b, t0 + 15001, &interval);
  EXPECT_EQ(b->state, 3);
  nptu_destroy(b);
}

TEST(NptuAgent, IdleIntervalWhenNoPeerEntryIsActive) {
  probe pa, pb;
  runner run;
  nptu_agent_t *a = make(&pa, "idle_a", 1, run.now);
  nptu_agent_t *b = make(&pb, "idle_b", 0, run.now);
  ASSERT_TRUE(connect_agents(run, a, b, 2000));
  int interval = 0;
  // With nothing left to ask, the agent wants its next call only after 15 s. A caller that trusts
  // the interval would otherwise wake up for nothing.
  nptu_agent_dispatch(a, run.now + 10, &interval);
  EXPECT_EQ(interval, 15000) << "the only peer entry is nominated";
  nptu_destroy(a);
  nptu_destroy(b);
}

// Messages a peer can forge: each is dropped with its log line and changes
// nothing; a 487 with valid integrity does switch the role.
TEST(NptuAgent, IntegrityIsRequiredFromPeers) {
  probe p;
  fake_peer peer;
  nptu_agent_t *a = make(&p, "integ", 1, 100);
  ASSERT_EQ(nptu_set_remote_sdp(a, peer.sdp().c_str()), 0);
  st_msg_t req;
  ipaddr_t from;
  // Taking the agent's first request does two things: it empties the socket, so later drains count
  // only new datagrams, and it gives the transaction id that the error answers must repeat.
  ASSERT_TRUE(peer.recv(&req, &from));
  const ipaddr_t to = agent_addr(a);
  const std::string local_ufrag = a->local.ufrag, local_pwd = a->local.pwd;

  auto request = [&](const std::string &user) {
    st_msg_t m{};
    m.msg_class = STUN_CLASS_REQUEST;
    m.msg_method = STUN_METHOD_BINDING;
    st_generate_transcation(m.tid);
    snprintf(m.username, sizeof(m.username), "%s", user.c_str());
    // The peer claims to be controlled, which fits an agent that is controlling. That rules out a
    // role conflict as the reason a message is dropped.
    m.icectred = 5;
    return m;
  };
  auto error = [&](uint32_t code) {
    st_msg_t m{};
    m.msg_class = STUN_CLASS_ERROR;
    m.msg_method = STUN_METHOD_BINDING;
    // The errors answer the request that is really pending, so they can't be dropped for an
    // unknown id; integrity alone decides.
    memcpy(m.tid, req.tid, STUN_TID_LEN);
    m.errcode = code;
    return m;
  };
  struct row { const char *what; st_msg_t msg; std::string key; const char *line; };
  // A request is signed with the receiver's password, and its answer with that same one. So a
  // request to this agent needs the agent's password, while a 487 from the peer needs the peer's;
  // the last row signs with the wrong side's.
  std::vector<row> rows = {
      {"no integrity", request(local_ufrag + ":peer"), "", "peer.msg miss integrity"},
      {"swapped halves", request("peer:" + local_ufrag), local_pwd, "recv.local.name=peer"},
      {"wrong pwd", request(local_ufrag + ":peer"), "wrongwrongwrongwrong00", "check integrity failed"},
      {"400 unsigned", error(400), "", "peer.msg miss integrity"},
      {"487 unsigned", error(487), "", "peer.msg miss integrity"},
      {"487 signed with our own pwd", error(487), local_pwd, "check integrity failed"},
  };
  char buf[NPTU_RECV_BUF_SIZE];
  int len;
  for (auto &r : rows) {
    // Counted before and after, because several rows expect the same log line and an earlier one
    // would satisfy a plain search.
    size_t before = count_of(log_text(), r.line);
    peer.send(r.msg, r.key.empty() ? nullptr : r.key.c_str(), to);
    EXPECT_EQ(nptu_agent_input(a, buf, sizeof(buf), &len, 200, nptu_agent_get_sock4(a)), 0);
    EXPECT_GT(count_of(log_text(), r.line), before) << r.what;
    // No dispatch runs in this loop, so whatever reached the peer would have to be an answer to
    // the forged message.
    EXPECT_EQ(peer.drain(), 0) << r.what << ": no answer";
    EXPECT_EQ(a->mode, 1) << r.what;
    EXPECT_EQ(a->entries[0].state, 0) << r.what;
  }
  EXPECT_EQ(a->remote.candidates_cnt, 1) << "no peer-reflexive candidate from forged messages";

  // The peer's own signed 487 switches the role.
  peer.send(error(487), peer.pwd.c_str(), to);
  nptu_agent_input(a, buf, sizeof(buf), &len, 200, nptu_agent_get_sock4(a));
  EXPECT_EQ(a->mode, 0);
  EXPECT_EQ(a->tie_breaker, 1u);
  EXPECT_EQ(a->entries[0].state, 0);
  EXPECT_EQ(peer.drain(), 1) << "the entry asks again at once";
  // An entry has three requests; the first one and this repeat leave 1.
  EXPECT_EQ(a->entries[0].left, 1) << "one more request than before";

  // A signed request from the (controlling) peer is answered with a signed
  // success.
  st_msg_t ok = request(local_ufrag + ":peer");
  // The agent is now controlled, so the peer has to claim the controlling role. Keeping the old
  // claim would cause a new conflict instead of a success.
  ok.icectred = 0;
  ok.icectring = 5;
  peer.send(ok, local_pwd.c_str(), to);
  nptu_agent_input(a, buf, sizeof(buf), &len, 200, nptu_agent_get_sock4(a));
  st_msg_t resp;
  std::string raw;
  ASSERT_TRUE(peer.recv(&resp, &from, &raw));
  EXPECT_EQ(resp.msg_class, STUN_CLASS_SUCCESS);
  EXPECT_TRUE(st_check_integrity((const uint8_t *)raw.data(), (int)raw.size(), &resp, local_pwd.c_str()));
  // The answer reports the address the request came from, which is the peer's own socket.
  EXPECT_EQ(ntohs(resp.mapped_addr.port), peer.port());
  nptu_destroy(a);
}

// ---- Server entry ----

std::vector<natpmp_params_t> g_pmp;
int g_upnp_calls = 0;
int fake_pmp(natpmp_params_t *p) {
  g_pmp.push_back(*p);
  return -1;
}
int fake_upnp(qvupnp_t *) {
  ++g_upnp_calls;
  return -1;
}

TEST(NptuAgent, ServerAnswersOnlyFromTheServer) {
  g_pmp.clear();
  g_upnp_calls = 0;
  nat_gwmap_hooks_t saved = g_nat_gwmap_hooks;
  g_nat_gwmap_hooks = {fake_pmp, fake_upnp};
  fake_peer server, forger;
  probe p;
  nptu_agent_t *a = make(&p, "srv", 1, 0, kIp, server.port());
  ASSERT_TRUE(a);
  EXPECT_EQ(p.gathered, 0) << "waits for the server";
  int iv;
  // Creation only prepares the server request; this first dispatch sends it.
  nptu_agent_dispatch(a, 0, &iv);
  st_msg_t req;
  ipaddr_t from;
  ASSERT_TRUE(server.recv(&req, &from));
  // Agent and server share no password, so the request is unsigned, and the answer has to be
  // judged by its sender and transaction id.
  EXPECT_EQ(req.has_integrity, 0);
  st_msg_t ans{};
  ans.msg_class = STUN_CLASS_SUCCESS;
  ans.msg_method = STUN_METHOD_BINDING;
  memcpy(ans.tid, req.tid, STUN_TID_LEN);
  ans.mapped_addr = rec("198.18.0.66", 666);
  char buf[NPTU_RECV_BUF_SIZE];
  int len;
  // The forged answer carries the right transaction id and differs only in its sender. It must be
  // dropped for that and must not end gathering.
  forger.send(ans, nullptr, from);
  nptu_agent_input(a, buf, sizeof(buf), &len, 10, nptu_agent_get_sock4(a));
  EXPECT_NE(log_text().find("!= stun.server:"), std::string::npos);
  EXPECT_EQ(p.gathered, 0);

  ans.mapped_addr = rec("203.0.113.9", 40211);
  server.send(ans, nullptr, from);
  server.send(ans, nullptr, from);  // a duplicate answer adds nothing
  // One call reads both queued answers. The first ends gathering, and the second must neither add
  // a candidate nor call the callback again.
  nptu_agent_input(a, buf, sizeof(buf), &len, 20, nptu_agent_get_sock4(a));
  EXPECT_EQ(p.gathered, 1);
  std::string text = sdp_of(a);
  EXPECT_EQ(count_of(text, "typ srflx"), 1u);
  EXPECT_NE(text.find("203.0.113.9 40211 typ srflx"), std::string::npos);
  EXPECT_EQ(text.find("198.18.0.66"), std::string::npos);
  ASSERT_GE(g_pmp.size(), 1u);
  // The gateway is asked to map the agent's own socket to the very public port the server saw.
  // Each attempt goes to both protocols, so the two call counts must agree.
  EXPECT_EQ(g_pmp[0].iport, port_of(nptu_agent_get_sock4(a)));
  EXPECT_EQ(g_pmp[0].eport, 40211);
  EXPECT_EQ(g_pmp[0].proto, 1);
  EXPECT_EQ(g_pmp[0].lifetime, 60);
  EXPECT_EQ(g_pmp[0].gw, 0u);
  EXPECT_EQ(g_pmp[0].cb, nullptr);
  EXPECT_EQ((int)g_pmp.size(), g_upnp_calls);
  nptu_destroy(a);
  g_nat_gwmap_hooks = saved;
}

TEST(NptuAgent, SilentServerEndsGatheringAfterThreeRequests) {
  fake_peer server;
  probe p;
  nptu_agent_t *a = make(&p, "silent_srv", 1, 0, kIp, server.port());
  int interval;
  for (uint64_t t = 10; t <= 1000; t += 10) nptu_agent_dispatch(a, t, &interval);
  // Three requests without an answer, then gathering ends by itself and the text simply has no
  // server-reflexive line. A silent server delays an agent but doesn't stop it.
  EXPECT_EQ(server.drain(), 3);
  EXPECT_EQ(p.gathered, 1);
  EXPECT_EQ(sdp_of(a).find("srflx"), std::string::npos);
  nptu_destroy(a);
}

TEST(NptuAgent, ControlledFirstPassUsesTtlFive) {
  auto ttl = [](nptu_agent_t *a) {
    int v = 0;
    socklen_t l = sizeof(v);
    getsockopt(nptu_agent_get_sock4(a), IPPROTO_IP, IP_TTL, &v, &l);
    return v;
  };
  fake_peer peer;
  probe p, q;
  nptu_agent_t *b = make(&p, "ttl_b", 0, 0);
  ASSERT_EQ(nptu_set_remote_sdp(b, peer.sdp().c_str()), 0);
  // A low TTL lets the first packets open the sender's own NAT while they expire before a distant
  // peer. The next pass, at 300 ms, returns to 64 so that its requests can arrive.
  EXPECT_EQ(ttl(b), 5);
  int interval;
  nptu_agent_dispatch(b, 300, &interval);
  EXPECT_EQ(ttl(b), 64);
  nptu_destroy(b);

  nptu_agent_t *a = make(&q, "ttl_a", 1, 0);
  // A value the agent would not choose serves as a marker: if it is still there after all passes,
  // the controlling side never touched the TTL.
  sock_set_ttl(nptu_agent_get_sock4(a), 33);
  ASSERT_EQ(nptu_set_remote_sdp(a, peer.sdp().c_str()), 0);
  for (uint64_t t = 0; t < 1000; t += 100) nptu_agent_dispatch(a, t, &interval);
  EXPECT_EQ(ttl(a), 33);
  nptu_destroy(a);
}

TEST(NptuAgent, UserDataOnlyFromCheckedEntries) {
  probe pa, pb;
  runner run;
  nptu_agent_t *a = make(&pa, "ud_a", 1, run.now);
  nptu_agent_t *b = make(&pb, "ud_b", 0, run.now);
  fake_peer stranger, unchecked, checked;
  // A's remote text also names the unchecked and the checked sockets.
  std::string text = sdp_of(b);
  // The two extra candidates must go before the end marker. A then has entries for both sockets,
  // though neither will ever answer a check.
  text.insert(text.find("a=end-of"), std::string("a=candidate:8 1 UDP 0 ") + kIp + " " +
                                         std::to_string(unchecked.port()) + " typ host\r\na=candidate:9 1 UDP 0 " +
                                         kIp + " " + std::to_string(checked.port()) + " typ host\r\n");
  ASSERT_EQ(nptu_set_remote_sdp(b, sdp_of(a).c_str()), 0);
  ASSERT_EQ(nptu_set_remote_sdp(a, text.c_str()), 0);
  run.add(a);
  run.add(b);
  ASSERT_TRUE(run.run([&] { return a->state == 2 && b->state == 2; }, 2000));
  addr_record_t cr = rec(kIp, checked.port());
  for (int i = 0; i < a->entries_cnt; ++i)
    if (addr_record_is_equal(&a->entries[i].addr, &cr, 1)) a->entries[i].state = 2;  // a check passed there
  const ipaddr_t to = agent_addr(a);
  ASSERT_EQ(sock_upair_send(stranger.fd, "EVIL1", 5, &to), 0);
  ASSERT_EQ(sock_upair_send(unchecked.fd, "EVIL2", 5, &to), 0);
  ASSERT_EQ(sock_upair_send(checked.fd, "fine2", 5, &to), 0);
  ASSERT_EQ(nptu_agent_send_user_msg(b, "fine1", 5), 0);
  run.step();
  // Only two of the four datagrams get through, in the order they were sent. The two log lines
  // below show that the others were dropped for different reasons: one sender has no entry, the
  // other has one that no check has passed.
  EXPECT_EQ(run.got[0], (std::vector<std::string>{"fine2", "fine1"}));
  EXPECT_NE(log_text().find("recv a msg from unknown address"), std::string::npos);
  EXPECT_NE(log_text().find("drop user msg from unchecked"), std::string::npos);
  nptu_destroy(a);
  nptu_destroy(b);
}

TEST(NptuAgent, ReadsAreBoundedAndDatagramsNeverCut) {
  probe p;
  nptu_agent_t *a = make(&p, "flood", 1, 0);
  fake_peer junk;
  const ipaddr_t to = agent_addr(a);
  int big = 4 << 20;
  // Enlarged so that all 5,000 datagrams can wait at once; with a smaller buffer the system would
  // drop some and the exact count below would fail.
  setsockopt(nptu_agent_get_sock4(a), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  char j[16] = "junk";
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(sock_upair_send(junk.fd, j, sizeof(j), &to), 0);
  char buf[NPTU_RECV_BUF_SIZE];
  int len;
  size_t seen = count_of(log_text(), "recv a msg from unknown address");
  const size_t start = seen;
  int calls = 0;
  // The limit of 200 calls keeps the test from running forever if datagrams were lost.
  while (seen - start < 5000 && calls < 200) {
    EXPECT_EQ(nptu_agent_input(a, buf, sizeof(buf), &len, 0, nptu_agent_get_sock4(a)), 0);
    ++calls;
    size_t now_seen = count_of(log_text(), "recv a msg from unknown address");
    // One call may read only so many datagrams, even when more are waiting, so a flood on one
    // agent can't keep its caller from other work.
    ASSERT_LE(now_seen - seen, (size_t)NPTU_MAX_READS) << "call " << calls;
    seen = now_seen;
  }
  EXPECT_EQ(seen - start, 5000u);
  EXPECT_GE(calls, 5000 / NPTU_MAX_READS);

  // A 2,000-byte datagram, and 1,500 bytes read into 1,000, are dropped.
  probe q;
  nptu_agent_t *b = make(&q, "trunc_b", 0, 0);
  ASSERT_EQ(nptu_set_remote_sdp(b, sdp_of(a).c_str()), 0);
  ASSERT_EQ(nptu_set_remote_sdp(a, sdp_of(b).c_str()), 0);
  runner run;
  // Both agents were created at time 0. At the runner's usual start of 1,000,000 their time limits
  // would have passed long before, and they would fail at the first dispatch.
  run.now = 0;
  run.add(a);
  run.add(b);
  ASSERT_TRUE(run.run([&] { return a->state == 2 && b->state == 2; }, 2000));
  std::string s2000(2000, 'x'), s1500(1500, 'y');
  ASSERT_EQ(nptu_agent_send_user_msg(b, s2000.data(), 2000), 0);
  ASSERT_EQ(nptu_agent_send_user_msg(b, "ok", 2), 0);
  // The oversized datagram is dropped whole and the same call goes on to the next one, so the
  // caller sees "ok" and never a shortened message.
  EXPECT_EQ(nptu_agent_input(a, buf, sizeof(buf), &len, run.now, nptu_agent_get_sock4(a)), 1);
  EXPECT_EQ(std::string(buf, (size_t)len), "ok");
  ASSERT_EQ(nptu_agent_send_user_msg(b, s1500.data(), 1500), 0);
  ASSERT_EQ(nptu_agent_send_user_msg(b, "ok2", 3), 0);
  // The limit follows the size the caller gives: 1,500 bytes would fit the full buffer, but not
  // the 1,000 offered here.
  EXPECT_EQ(nptu_agent_input(a, buf, 1000, &len, run.now, nptu_agent_get_sock4(a)), 1);
  EXPECT_EQ(std::string(buf, (size_t)len), "ok2");
  EXPECT_GE(count_of(log_text(), "longer than"), 2u);
  nptu_destroy(a);
  nptu_destroy(b);
}

TEST(NptuAgent, ReleaseInsideCallbacks) {
  probe g;
  g.release_on_gather = true;
  EXPECT_EQ(make(&g, "rel_g", 1, 0), nullptr) << "released inside creation";
  EXPECT_EQ(g.gathered, 1);

  probe pa, pb;
  pa.release_on_state = true;
  runner run;
  nptu_agent_t *a = make(&pa, "rel_a", 1, run.now);
  nptu_agent_t *b = make(&pb, "rel_b", 0, run.now);
  ASSERT_EQ(nptu_set_remote_sdp(b, sdp_of(a).c_str()), 0);
  ASSERT_EQ(nptu_set_remote_sdp(a, sdp_of(b).c_str()), 0);
  run.add(a);
  run.add(b);
  ASSERT_TRUE(run.run([&] {
    // Emptied after the step in which the callback released A, so later steps pass over it while B
    // keeps index 1.
    if (!pa.self) run.agents[0] = nullptr;
    return !pa.self;
  }, 2000));
  EXPECT_EQ(pa.states, std::vector<int>{2});
  // Only B is destroyed here. A was destroyed in its own callback, and a second call would act on
  // a released agent.
  nptu_destroy(b);
}

}  // namespace
