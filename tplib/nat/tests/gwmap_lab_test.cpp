// Gateway port mapping in the NAT lab: a host behind a masquerading router
// that runs miniupnpd (nftables back end). Debian's natpmpc and upnpc first
// vouch for the router; then our NAT-PMP and UPnP requests must leave
// mappings that really forward traffic from pub to the host. The fake
// gateway (testbed/natlab/gwfake.py) shows the checks of bad, late and slow
// answers.
//
// Each request runs in a child inside the host's namespace (the runtime base
// keeps per-process state); results come back through the child's pipe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logger.h"
#include "natlab.h"
#include "natlab_gtest.h"
#include "tp_gwmap.h"
#include "tp_log.h"
#include "nat_internal.h"
#include "natport.h"
#include "tp_nptt.h"
#include "tp_nptu.h"
#include "tphnd.h"
#include "testbed_support.h"

namespace {

using natlab::profile;
using natlab::say;
using tolvan::testbed::mono_ms;
using tolvan::testbed::slurp;

// The defaults mark a callback that did not run: result -99 cannot be taken for success, which is
// 0, and calls stays 0, which also keeps the wait loop of pmp_child going. calls is a counter, not
// a flag, so a callback that fires twice within one tp_update shows as calls=2 and fails the
// "calls=1" checks.
struct pmp_outcome {
  int calls = 0, result = -99, eport = 0, lifetime = 0;
};

// u is the pmp_outcome on the stack of pmp_child, so it is valid only while that function is still
// pumping tp_update.
void on_pmp(int, int result, void *u, natpmp_info_t *info) {
  auto *o = static_cast<pmp_outcome *>(u);
  ++o->calls;
  o->result = result;
  o->eport = info->eport;
  o->lifetime = info->lifetime;
}

// A NAT-PMP request to the default gateway: "calls=C result=R eport=E
// lifetime=L ms=T".
int pmp_child(int out, const std::string &log, uint16_t iport, int proto) {
  // The log goes to a path chosen by the parent, which reads it back after the child has ended;
  // the pipe carries just the short outcome line.
  logger_init(LOGLEV_DEBUG, 0, 0, log.c_str());
  tp_init_params_t ip{};
  ip.local_name = "gw";
  // Status 2 means the runtime base did not come up. A request that cannot start is a normal
  // outcome here and ends with status 0 and the text "start failed".
  if (tp_init(&ip) != 0) return 2;
  pmp_outcome o;
  natpmp_params_t p{};
  p.iport = iport;
  // The callers pass 2 for TCP and 1 for UDP.
  p.proto = proto;
  p.lifetime = 60;
  p.cb = on_pmp;
  p.user_data = &o;
  long long t0 = mono_ms();
  // A request that did not start gets no callback, so waiting would just burn the 3 s.
  // NoDefaultRouteNoRequest expects this branch.
  if (natpmp_add(&p) < 0) {
    say(out, "start failed");
    return 0;
  }
  while (!o.calls && mono_ms() - t0 < 3000) tp_update(0);
  // The tests search for pieces of this text, so the order and the single spaces matter. A granted
  // mapping reads "calls=1 result=0 eport=40001 lifetime=60 ms=12"; a wait that ran out still
  // prints, as "calls=0 result=-99 eport=0 lifetime=0" with ms at 3000 or a little more.
  say(out, "calls=" + std::to_string(o.calls) + " result=" + std::to_string(o.result) +
               " eport=" + std::to_string(o.eport) + " lifetime=" + std::to_string(o.lifetime) +
               " ms=" + std::to_string(mono_ms() - t0));
  return 0;
}

// Listens on port (TCP or UDP) in the host; says what arrived, answers TCP.
int listener_child(int out, uint16_t port, bool tcp) {
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 2;
  if (tcp) listen(fd, 1);
  say(out, "listening");
  pollfd pf{fd, POLLIN, 0};
  // For TCP readable means a connection waiting to be accepted, for UDP it means the datagram
  // itself.
  if (poll(&pf, 1, 10000) != 1) return 3;
  // With UDP the same socket is polled a second time; the datagram has not been read yet, so that
  // poll returns at once.
  int c = tcp ? accept(fd, nullptr, nullptr) : fd;
  char buf[64] = {0};
  pollfd pc{c, POLLIN, 0};
  if (poll(&pc, 1, 5000) != 1) return 4;
  ssize_t n = recv(c, buf, sizeof buf - 1, 0);
  // recv returns -1 on error, which as a size_t would be a huge length, so anything not above 0
  // becomes an empty string.
  say(out, std::string("got ") + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it SIGPIPE
  // would end the child.
  if (tcp) send(c, "pong", 4, MSG_NOSIGNAL);
  usleep(200000);
  return 0;
}

// From pub: a TCP connection (or a datagram) to ip:port; says the answer.
int sender_child(int out, const std::string &ip, uint16_t port, bool tcp) {
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // For TCP this is the whole handshake through the router, so a mapping that does not forward
  // shows up here. For UDP connect just fixes the peer address and sends nothing.
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    say(out, "connect failed");
    return 0;
  }
  send(fd, "ping", 4, MSG_NOSIGNAL);
  // The UDP sender reports nothing; the proof of delivery is the "got ping" of the listener.
  if (!tcp) return 0;
  char buf[16] = {0};
  pollfd pf{fd, POLLIN, 0};
  // Silence, a closed connection and a timeout all leave the output without "reply", which is what
  // fails the check in the parent.
  if (poll(&pf, 1, 5000) == 1 && recv(fd, buf, sizeof buf - 1, 0) > 0) say(out, std::string("reply ") + buf);
  return 0;
}

// Each row asks for a mapping, looks for its rule in the router and then sends real traffic
// through it. The mapping is asked for 60 s, so the traffic steps have to follow the request
// within that time.
TEST(GwmapLab, NatPmpMappingsForwardFromPub) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", profile::port_restricted);
  l.start_miniupnpd("a", {.igd_v1 = true});
  const natlab::router &r = l.get_router("a");

  // The independent client vouches for the router first.
  natlab::result v = l.exec(h.ns, {"natpmpc", "-g", "192.168.1.1", "-a", "40009", "40009", "tcp", "60"}, 10000);
  // An assertion, not an expectation: if a foreign client cannot get a mapping either, the results
  // of our own requests would say nothing.
  ASSERT_EQ(v.status, 0) << "lab broken: natpmpc failed\n" << v.out;

  // proto and tcp describe the same choice twice, once for the request and once for the test
  // sockets, and must agree: 2 goes with true, 1 with false.
  struct row {
    uint16_t port;
    int proto;
    bool tcp;
  } rows[] = {{40001, 2, true}, {40002, 1, false}};
  for (auto &rw : rows) {
    SCOPED_TRACE(rw.port);
    std::string log = l.path("pmp" + std::to_string(rw.port) + ".log");
    natlab::result res = l.run(h.ns, 10000, [&](int out) { return pmp_child(out, log, rw.port, rw.proto); });
    // The external port must equal the internal one and the lifetime must come back as asked, so
    // port 40001 needs "eport=40001 lifetime=60".
    EXPECT_NE(res.out.find("calls=1 result=0 eport=" + std::to_string(rw.port) + " lifetime=60"), std::string::npos)
        << res.out;
    std::string rules;
    // The rules are read in the namespace of the router, since that is where miniupnpd installs
    // them; the host cannot see them.
    natlab::sh("ip netns exec " + r.ns + " nft list ruleset", &rules);
    EXPECT_NE(rules.find("dnat ip to 192.168.1.2:" + std::to_string(rw.port)), std::string::npos) << rules;

    // The listener runs in the background and must be bound before the sender connects, or the TCP
    // handshake would be refused. The pause after it gives it that time.
    natlab::child lis = l.start(h.ns, 15000, [&](int out) { return listener_child(out, rw.port, rw.tcp); });
    usleep(200000);
    // The target is the outer address of the router, not the host, so "ping" reaches the listener
    // only through the mapping.
    natlab::result s = l.run(l.pub_ns(), 10000, [&](int out) { return sender_child(out, r.wan4, rw.port, rw.tcp); });
    natlab::result got = lis.wait();
    EXPECT_NE(got.out.find("got ping"), std::string::npos) << got.out;
    if (rw.tcp) {
      EXPECT_NE(s.out.find("reply pong"), std::string::npos) << s.out;
    }
  }
}

// As in pmp_outcome, -99 and 0 calls stand for a callback that has not run. There is no external
// port to keep, so the tests look the mapping up with upnpc -l.
struct upnp_outcome {
  int calls = 0, result = -99;
};

void on_upnp(int, int result, void *u, qvupnp_info_t *) {
  auto *o = static_cast<upnp_outcome *>(u);
  ++o->calls;
  o->result = result;
}

// A UPnP add (or detect): "calls=C result=R ms=T".
int upnp_child(int out, const std::string &log, uint16_t iport, int proto, bool detect) {
  logger_init(LOGLEV_DEBUG, 0, 0, log.c_str());
  tp_init_params_t ip{};
  ip.local_name = "gw";
  if (tp_init(&ip) != 0) return 2;
  upnp_outcome o;
  qvupnp_t p{};
  p.iport = iport;
  p.proto = proto;
  p.cb = on_upnp;
  p.user_data = &o;
  long long t0 = mono_ms();
  // Any value but 0 counts as not started, while pmp_child accepts each value that is not
  // negative.
  if ((detect ? qvupnp_detect(&p) : qvupnp_add(&p)) != 0) {
    say(out, "start failed");
    return 0;
  }
  while (!o.calls && mono_ms() - t0 < 10000) tp_update(0);
  say(out, "calls=" + std::to_string(o.calls) + " result=" + std::to_string(o.result) +
               " ms=" + std::to_string(mono_ms() - t0));
  return 0;
}

// The body runs once per description version, each time in a new lab, so a mapping left by the
// first pass cannot satisfy the checks of the second.
TEST(GwmapLab, UpnpAddAndDetectAgainstMiniupnpd) {
  NATLAB_REQUIRE();
  for (bool v1 : {true, false}) {
    SCOPED_TRACE(v1 ? "IGDv1 description" : "IGDv2 description");
    natlab::lab l;
    natlab::diag_on_failure d{l};
    natlab::host h = l.add_profile_host("a", profile::port_restricted);
    const natlab::router &r = l.get_router("a");
    l.start_miniupnpd("a", {.igd_v1 = v1});
    // Port 40008 is used by this check alone, so its mapping cannot be mistaken for the one our
    // request makes on 40003.
    natlab::result v = l.exec(h.ns, {"upnpc", "-a", "192.168.1.2", "40008", "40008", "UDP", "60"}, 15000);
    ASSERT_EQ(v.status, 0) << "lab broken: upnpc failed\n" << v.out;

    std::string log = l.path("upnp.log");
    natlab::result res = l.run(h.ns, 15000, [&](int out) { return upnp_child(out, log, 40003, 2, false); });
    EXPECT_NE(res.out.find("calls=1 result=0"), std::string::npos) << res.out << slurp(log);
    natlab::result list = l.exec(h.ns, {"upnpc", "-l"}, 15000);
    size_t at = list.out.find("40003->192.168.1.2:40003 'qvupnpmp'");
    // The search must have succeeded before substr below, which throws when the start lies past
    // the end.
    ASSERT_NE(at, std::string::npos) << list.out;
    // The line ends with the remaining lease in seconds.
    std::string line = list.out.substr(at, list.out.find('\n', at) - at);
    // Takes the text after the last space: a line ending in " 57" gives 57.
    int lease = atoi(line.c_str() + line.find_last_of(' ') + 1);
    // In UPnP a lease of 0 stands for a mapping without an end, so 0 must fail too. upnp_child
    // sets no lifetime; the limit of 60 checked next comes from the request code.
    EXPECT_GT(lease, 0) << line;
    EXPECT_LE(lease, 60) << line;

    natlab::child lis = l.start(h.ns, 15000, [&](int out) { return listener_child(out, 40003, true); });
    usleep(200000);
    natlab::result s = l.run(l.pub_ns(), 10000, [&](int out) { return sender_child(out, r.wan4, 40003, true); });
    EXPECT_NE(lis.wait().out.find("got ping"), std::string::npos);
    EXPECT_NE(s.out.find("reply pong"), std::string::npos) << s.out;

    // Port 80 is outside the allow rule: refused with 606, no rule left.
    std::string log80 = l.path("upnp80.log");
    natlab::result r80 = l.run(h.ns, 15000, [&](int out) { return upnp_child(out, log80, 80, 2, false); });
    EXPECT_NE(r80.out.find("calls=1 result=5"), std::string::npos) << r80.out;
    // The callback gives just the general result 5; the HTTP status and the UPnP error code are
    // found in the log alone.
    EXPECT_NE(slurp(log80).find("upnp add refused, status=500, upnp.err=606"), std::string::npos);
    std::string rules;
    natlab::sh("ip netns exec " + r.ns + " nft list ruleset", &rules);
    // The newline after the port keeps a longer one such as 8000 from matching.
    EXPECT_EQ(rules.find("192.168.1.2:80\n"), std::string::npos) << rules;

    std::string logd = l.path("detect.log");
    natlab::result det = l.run(h.ns, 15000, [&](int out) { return upnp_child(out, logd, 0, 1, true); });
    EXPECT_NE(det.out.find("calls=1 result=0"), std::string::npos) << det.out;
  }
}

// The user's command against miniupnpd: one line per request, exit status 0
// for result 0.
TEST(GwmapLab, GwMapCommand) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", profile::port_restricted);
  l.start_miniupnpd("a");
  // line is a piece the output must contain, not the whole output. Each row runs the command as a
  // new process, so seqno is 0 each time. The last row names no port or protocol and expects the
  // usage text with status 2.
  struct row {
    std::vector<std::string> args;
    int status;
    const char *line;
  } rows[] = {
      {{"--gateway"}, 0, "gw_map: default gateway 192.168.1.1\n"},
      {{"--detect"}, 0, "gw_map: upnp detect result=0\n"},
      {{"--natpmp", "--tcp", "--iport", "40001"}, 0, "gw_map: natpmp seqno=0 result=0 eport=40001 lifetime=60\n"},
      {{"--upnp", "--udp", "--iport", "40002"}, 0, "gw_map: upnp seqno=0 result=0\n"},
      {{"--upnp", "--tcp", "--iport", "80"}, 1, "gw_map: upnp seqno=0 result=5\n"},
      {{"--natpmp"}, 2, "usage: gw_map"},
  };
  for (auto &rw : rows) {
    SCOPED_TRACE(rw.args[0]);
    std::vector<std::string> argv = {GW_MAP_BIN};
    argv.insert(argv.end(), rw.args.begin(), rw.args.end());
    natlab::result r = l.exec(h.ns, argv, 10000);
    EXPECT_EQ(r.status, rw.status) << r.out;
    EXPECT_NE(r.out.find(rw.line), std::string::npos) << r.out;
  }
  // Looks at the gateway itself, so a command that printed result=0 without leaving a mapping
  // would still fail.
  natlab::result list = l.exec(h.ns, {"upnpc", "-l"}, 15000);
  EXPECT_NE(list.out.find("UDP 40002->192.168.1.2:40002 'qvupnpmp'"), std::string::npos) << list.out;
}

// A null text is stored as "-" because the test waits for the string to become non-empty; the wait
// then ends at once and the missing candidate shows in the port check.
void on_nptu_gather(tphnd_t *, const char *text, void *u) { *static_cast<std::string *>(u) = text ? text : "-"; }
// The connection and receive callbacks stay empty because no peer takes part; the NPTT test uses
// them as well.
void on_nptu_conn(tphnd_t *, int, int, void *) {}
void on_nptu_recv(tphnd_t *, const void *, int, void *) {}

// The UDP agent, gathered behind a router with miniupnpd, asks the real
// gateway for a mapping of its socket's port.
TEST(GwmapLab, NptuAgentMapsItsPortAtTheGateway) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", profile::port_restricted);
  l.start_miniupnpd("a");
  l.start_stun_server();
  std::string stun = l.pub_ip(10), log = l.path("nptu.log");
  natlab::result res = l.run(h.ns, 15000, [&](int out) {
    logger_init(LOGLEV_DEBUG, 0, 0, log.c_str());
    tp_init_params_t ip{};
    ip.local_name = "nptu-gw";
    ip.stun_server_host = stun.c_str();
    ip.stun_server_port = 3478;
    if (tp_init(&ip) != 0) return 2;
    std::string sdp;
    tp_nptu_params_t p{};
    p.name = "gw";
    // Well above the 5 s and 2.5 s this child pumps at most, so the timeout of the agent does not
    // fall into the run.
    p.timeout_ms = 30000;
    p.conn_cb = on_nptu_conn;
    p.recv_cb = on_nptu_recv;
    p.gather_cb = on_nptu_gather;
    p.user_data = &sdp;
    if (tp_nptu_create(&p) != 0) return 3;
    long long t0 = mono_ms();
    while (sdp.empty() && mono_ms() - t0 < 5000) tp_update(0);
    // The gateway requests run on after gathering: discovery alone waits 1200 ms.
    for (long long until = mono_ms() + 2500; mono_ms() < until;) tp_update(0);
    // "... 192.168.1.2 <port> typ host"
    size_t at = sdp.find(" typ host");
    size_t b = at == std::string::npos ? std::string::npos : sdp.rfind(' ', at - 1);
    say(out, "port=" + (b == std::string::npos ? std::string("-") : sdp.substr(b + 1, at - b - 1)));
    // The parent lists the mappings after this child is gone, so the mapping has to outlast both
    // the handle and the process.
    if (p.hnd) tphnd_destroy(p.hnd);
    return 0;
  });
  ASSERT_EQ(res.status, 0) << res.out;
  size_t at = res.out.find("port=");
  ASSERT_NE(at, std::string::npos) << res.out;
  // Skips the 5 characters of "port=" and stops before the newline: for "port=50000\n" found at 0
  // the length is 10 - 0 - 5 = 5.
  std::string port = res.out.substr(at + 5, res.out.find('\n', at) - at - 5);
  natlab::result list = l.exec(h.ns, {"upnpc", "-l"}, 15000);
  // The arrow and the trailing space fix both ends of the internal address, so port 5000 would not
  // match 50001. The external port is left open.
  EXPECT_NE(list.out.find("->192.168.1.2:" + port + " "), std::string::npos)
      << "port " << port << "\n" << list.out << slurp(log);
  EXPECT_NE(slurp(log).find("upnp: seqno=0 ends, result=0"), std::string::npos) << slurp(log);
}

// local_port 0 means that no mapping was reported; the parent rejects it before it looks at the
// gateway.
struct nptt_probe {
  int calls = 0;
  uint32_t local_port = 0;
};
// Counts the call even when probe is null or holds no first map, so the wait loop ends in these
// cases too and local_port stays 0.
void on_nptt_punch(tphnd_t *, natport_info_t *probe, int, int, void *u) {
  auto *p = static_cast<nptt_probe *>(u);
  ++p->calls;
  const natport_map_t *m = probe ? natport_info_map(probe, 0) : nullptr;
  if (m) p->local_port = m->local_port;
}

// The NPTT handle, probing behind a router with miniupnpd, asks the real
// gateway for a TCP mapping of its local port. It does so for a symmetric
// NAT only; the handle's own rule (more than ten failed punches make the NAT
// count as symmetric) stands in for a symmetric TCP router here.
TEST(GwmapLab, NpttHandleMapsItsPortAtTheGateway) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", profile::port_restricted);
  l.start_miniupnpd("a");
  l.add_pub_addr(12);
  // The first address, port 3478, is the one given to the handle as its STUN server below. spawn
  // is told to look for the ready line, so the probe does not start against a server that is not
  // listening yet.
  l.spawn("natprobe", l.pub_ns(),
          {TOLVAN_NATPROBE, "--listen", l.pub_ip(10) + ":3478", "--listen", l.pub_ip(11) + ":3479", "--listen",
           l.pub_ip(12) + ":3479"},
          "natprobe_server ready", 5000);
  std::string stun = l.pub_ip(10), log = l.path("nptt.log");
  natlab::result res = l.run(h.ns, 20000, [&](int out) {
    logger_init(LOGLEV_DEBUG, 0, 0, log.c_str());
    tp_init_params_t ip{};
    ip.local_name = "nptt-gw";
    ip.stun_server_host = stun.c_str();
    ip.stun_server_port = 3478;
    if (tp_init(&ip) != 0) return 2;
    // Has to come before tp_nptt_create so that the handle finds the count in place; 11 is the
    // smallest count above ten. It is set inside the child and so does not reach the other tests.
    nptt_set_failure_count(11);
    nptt_probe pr;
    tp_nptt_params_t p{};
    p.local_name = "nptt-gw";
    p.name = "peer";
    p.role = 1;
    p.conn_cb = on_nptu_conn;
    p.recv_cb = on_nptu_recv;
    p.punch_cb = on_nptt_punch;
    p.user_data = &pr;
    if (tp_nptt_create(&p) != 0) return 3;
    long long t0 = mono_ms();
    while (!pr.calls && mono_ms() - t0 < 10000) tp_update(0);
    // The gateway requests run on after the probe: discovery alone waits 1200 ms.
    for (long long until = mono_ms() + 2500; mono_ms() < until;) tp_update(0);
    say(out, "port=" + std::to_string(pr.local_port));
    if (p.hnd) tphnd_destroy(p.hnd);
    return 0;
  });
  ASSERT_EQ(res.status, 0) << res.out << slurp(log);
  size_t at = res.out.find("port=");
  ASSERT_NE(at, std::string::npos) << res.out;
  std::string port = res.out.substr(at + 5, res.out.find('\n', at) - at - 5);
  ASSERT_NE(port, "0") << slurp(log);
  natlab::result list = l.exec(h.ns, {"upnpc", "-l"}, 15000);
  // NAT-PMP asked first; the UPnP request then updates the same mapping.
  EXPECT_NE(list.out.find("TCP " + port + "->192.168.1.2:" + port + " "), std::string::npos)
      << "port " << port << "\n" << list.out << slurp(log);
  // The listing alone could be satisfied by the NAT-PMP mapping; this line shows that the UPnP
  // request succeeded as well.
  EXPECT_NE(slurp(log).find("upnp: seqno=0 ends, result=0"), std::string::npos) << slurp(log);
}

// No miniupnpd is started here, so nothing answers the discovery and the callback must come with
// result 1.
TEST(GwmapLab, DetectWithoutGatewayEndsAtTheDeadline) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", profile::port_restricted);
  std::string log = l.path("detect.log");
  natlab::result det = l.run(h.ns, 15000, [&](int out) { return upnp_child(out, log, 0, 1, true); });
  ASSERT_NE(det.out.find("calls=1 result=1"), std::string::npos) << det.out;
  // stoll stops at the first character that is not a digit, so the rest of the output after the
  // number does no harm.
  long long ms = std::stoll(det.out.substr(det.out.find("ms=") + 3));
  // The lower bound shows that the request waited out the whole discovery time instead of giving
  // up early.
  EXPECT_GE(ms, 1200);
  EXPECT_LT(ms, 5000);
}

TEST(GwmapLab, NoDefaultRouteNoRequest) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", profile::port_restricted);
  // The route must be gone before the child starts, since the gateway is looked up there.
  natlab::sh("ip -n " + h.ns + " route del default");
  std::string log = l.path("noroute.log");
  natlab::result res = l.run(h.ns, 10000, [&](int out) {
    uint32_t ip = 0;
    // Asks for the gateway directly first, so a failure can be told apart: the lookup itself must
    // return -1, and the request after it must refuse to start.
    say(out, "gateway=" + std::to_string(yk_dev_get_default_gateway(&ip)));
    return pmp_child(out, log, 40001, 2);
  });
  EXPECT_NE(res.out.find("gateway=-1"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("start failed"), std::string::npos) << res.out;
  EXPECT_NE(slurp(log).find("invalid gateway: 0"), std::string::npos);
  // Discovery cannot be sent without a route for the multicast group.
  std::string logd = l.path("noroute_detect.log");
  natlab::result det = l.run(h.ns, 10000, [&](int out) { return upnp_child(out, logd, 0, 1, true); });
  EXPECT_NE(det.out.find("start failed"), std::string::npos) << det.out;
}

// The fake gateway in place of miniupnpd: one row per case. pmp rows ask
// NAT-PMP for TCP 40001, upnp rows UPnP for TCP 40003.
TEST(GwmapLab, FakeGatewayAnswers) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", profile::port_restricted);
  // The time limits are part of the expected result: min_ms is included, max_ms is not. With
  // discovery ending at 1200 ms, the answer after 300 ms still leads to a mapping, while the one
  // after 1500 ms gives result 1 and no connection to the gateway.
  struct row {
    const char *gw_case;
    bool pmp;
    int result;
    int min_ms, max_ms;
    const char *in_log;      // the fake received this
    const char *not_in_log;  // and never this
  } rows[] = {
      {"pmp-version", true, 1, 0, 500, nullptr, nullptr},
      {"pmp-opcode", true, 5, 0, 500, nullptr, nullptr},
      {"pmp-short", true, 3, 500, 1500, nullptr, nullptr},
      {"pmp-other-sender", true, 3, 500, 1500, nullptr, nullptr},
      {"pmp-other-port", true, 5, 0, 500, nullptr, nullptr},
      {"pmp-result2", true, 2, 0, 500, nullptr, nullptr},
      {"ssdp-other-host", false, 1, 1200, 5000, nullptr, "\"local\": \"192.168.1.254:5000\""},
      {"ssdp-late-300", false, 0, 300, 1200, "AddPortMapping", nullptr},
      {"ssdp-late-1500", false, 1, 1200, 2500, nullptr, "\"event\": \"connect\""},
      {"desc-6k", false, 0, 0, 1200, "AddPortMapping", nullptr},
      {"desc-chunked", false, 0, 0, 1200, "AddPortMapping", nullptr},
      {"desc-ppp", false, 0, 0, 1200, "SOAPAction: \\\"urn:schemas-upnp-org:service:WANPPPConnection:1#AddPortMapping",
       nullptr},
      {"soap-718", false, 5, 0, 1200, "AddPortMapping", nullptr},
      {"soap-silent", false, 5, 1000, 2500, "AddPortMapping", nullptr},
      {"trickle", false, 3, 5000, 8000, "GET /rootDesc.xml", "AddPortMapping"},
  };
  for (auto &rw : rows) {
    SCOPED_TRACE(rw.gw_case);
    // Each case gets its own fake and its own logs, so a line left by one row cannot satisfy or
    // break the check of another.
    l.start_gwfake("a", rw.gw_case);
    std::string log = l.path(std::string("child_") + rw.gw_case + ".log");
    natlab::result res = l.run(h.ns, 15000, [&](int out) {
      return rw.pmp ? pmp_child(out, log, 40001, 2) : upnp_child(out, log, 40003, 2, false);
    });
    // Stopped before its log is read, so the text searched below is complete. The name given here
    // is also the base name of that log file.
    l.stop(std::string("gwfake_") + rw.gw_case);
    std::string fake = slurp(l.path(std::string("gwfake_") + rw.gw_case + ".log"));
    // The space after the number keeps result 1 from matching a longer number such as 10.
    EXPECT_NE(res.out.find("calls=1 result=" + std::to_string(rw.result) + " "), std::string::npos)
        << res.out << fake << slurp(log);
    size_t at = res.out.find("ms=");
    // "start failed" carries no time, so the row ends the test here instead of parsing text from a
    // wrong position.
    ASSERT_NE(at, std::string::npos) << res.out;
    long long ms = std::stoll(res.out.substr(at + 3));
    EXPECT_GE(ms, rw.min_ms);
    EXPECT_LT(ms, rw.max_ms);
    // Proves that a request reached the fake at all; without it a row that expects a failure could
    // pass for the wrong reason.
    EXPECT_NE(fake.find(rw.pmp ? "\"event\": \"udp\"" : "M-SEARCH"), std::string::npos) << fake;
    if (rw.in_log) {
      EXPECT_NE(fake.find(rw.in_log), std::string::npos) << fake;
    }
    // For "trickle" this means the description was asked for but no AddPortMapping followed, and
    // the request ended with result 3 after 5 to 8 s.
    if (rw.not_in_log) {
      EXPECT_EQ(fake.find(rw.not_in_log), std::string::npos) << fake;
    }
  }
}

}  // namespace
