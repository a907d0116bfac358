// The daemon's NAT information detector end to end in the NAT lab: one
// daemon per NAT profile, all in one lab and started together, registered at
// qvtestsrv on pub (heartbeat interval 5 s), with the STUN server of its
// config.ini: our stun_server on <pub>.10/.11, which logs every request it
// receives, or Debian's stund on <pub>.12/.13. The detector's first round
// runs 5 minutes after the library starts (the product's timer, not
// shortened); until then every heartbeat carries natype -1, afterwards the
// type the profile implies. Long: one round of the timer is paid once for
// every profile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "natlab_gtest.h"
#include "natlab_text.h"

namespace {

using clk = std::chrono::steady_clock;
using nlohmann::json;
using natlab::profile;

constexpr int kHeartbeatCmd = 13;
constexpr auto kFirstRound = std::chrono::minutes(5);  // the detector's first firing after the start

struct row {
  const char *name;  // host and router name; the daemon's peer id is "nat-<name>"
  profile p;
  bool stund;  // Debian's stund instead of our stun_server
  int natype;
};

const row kRows[] = {
    {"open", profile::open, false, 0},
    {"fcone", profile::full_cone, false, 1},
    {"rcone", profile::restricted_cone, false, 2},
    {"prcone", profile::port_restricted, false, 3},
    {"symrnd", profile::symmetric_random, false, 4},
    {"symseq", profile::symmetric_seq2, false, 4},
    {"blocked", profile::udp_blocked, false, 5},
    {"fwall", profile::firewall, false, 6},
    {"fcone2", profile::full_cone, true, 1},
    {"prcone2", profile::port_restricted, true, 3},
    {"symrnd2", profile::symmetric_random, true, 4},
};

// What the signalling server saw of one peer.
struct peer_seen {
  bool registered = false;
  std::vector<int> natypes;  // natype of every heartbeat, in order
  int first_nptype = -99, first_upnp = -99;
};

// Reads qvtestsrv's event log: registrations and heartbeats by peer id.
std::map<std::string, peer_seen> read_events(const std::string &path) {
  std::map<std::string, peer_seen> out;
  std::map<int, std::string> pid_of_conn;
  std::istringstream in(natlab::slurp(path));
  for (std::string line; std::getline(in, line);) {
    json e = json::parse(line, nullptr, false);
    if (e.is_discarded() || !e.is_object()) continue;
    const std::string ev = e.value("ev", "");
    const int conn = e.value("conn", 0);
    if (ev == "register" && e.value("errcode", -1) == 0) {
      const std::string pid = e.value("pid", "");
      pid_of_conn[conn] = pid;
      out[pid].registered = true;
    } else if (ev == "recv" && e.value("cmd", 0) == kHeartbeatCmd && pid_of_conn.count(conn)) {
      peer_seen &p = out[pid_of_conn[conn]];
      const json &m = e["msg"];
      if (p.natypes.empty()) {
        p.first_nptype = m.value("nptype", -99);
        p.first_upnp = m.value("upnp", -99);
      }
      p.natypes.push_back(m.value("natype", -99));
    }
  }
  return out;
}

// One request line of stun_server's log: ms since its start, client, server
// address, transaction id, change flags.
struct stun_request {
  long long ms = -1;
  std::string client_ip;
};

std::vector<stun_request> read_stun_log(const std::string &path) {
  std::vector<stun_request> out;
  std::istringstream in(natlab::slurp(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    stun_request r;
    std::string client;
    if (!(ls >> r.ms >> client)) continue;
    r.client_ip = client.substr(0, client.rfind(':'));
    out.push_back(r);
  }
  return out;
}

std::string peer_id(const row &r) { return std::string("nat-") + r.name; }

TEST(DaemonNatInfoLab, HeartbeatCarriesTheProfilesNatTypeAfterTheFirstRound) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure diag{l};

  // Servers: ours on .10/.11 (logging), stund on .12/.13, signalling on .10.
  l.start_stun_server();
  const std::string stund_ip = l.add_pub_addr(12), stund_alt = l.add_pub_addr(13);
  l.spawn("stund", l.pub_ns(), {"stund", "-h", stund_ip, "-a", stund_alt}, "", 5000);
  l.wait_udp_bound(l.pub_ns(), {stund_ip + ":3478", stund_ip + ":3479", stund_alt + ":3478", stund_alt + ":3479"},
                   5000);
  const std::string events = l.path("events.log");
  const std::string sig = l.pub_ip(10) + ":4430";
  l.spawn("qvtestsrv", l.pub_ns(),
          {TOLVAN_QVTESTSRV, "--sig", sig, "--events", events, "--fault", "regnxt 5", "--fault", "hbnxt 5"},
          "qvtestsrv: ready", 10000);

  std::vector<std::pair<std::string, profile>> specs;
  for (const row &r : kRows) specs.push_back({r.name, r.p});
  const std::vector<natlab::host> hosts = l.add_profile_hosts(specs);

  // One daemon per host, started together.
  const auto started = clk::now();
  for (size_t i = 0; i < hosts.size(); ++i) {
    const row &r = kRows[i];
    const std::string dir = l.path(std::string("d-") + r.name);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    std::ofstream(dir + "/config.ini") << "[local]\npeerid = " << peer_id(r) << "\nlisten = 127.0.0.1:16880\n\n"
                                       << "[stun]\naddr = " << (r.stund ? stund_ip : l.pub_ip(10)) << ":3478\n\n"
                                       << "[sip]\naddr = " << sig << "\ntls = 0\n\n"
                                       << "[log]\nlev = 0\npath = daemon.log\n";
    l.spawn(std::string("daemon-") + r.name, hosts[i].ns, {TOLVAN_DAEMON, "-c", dir + "/config.ini"}, "", 10000);
  }
  auto daemon_logs = [&] {
    std::string text;
    for (const row &r : kRows) {
      std::istringstream in(natlab::slurp(l.path(std::string("d-") + r.name + "/daemon.log")));
      text += "---- " + peer_id(r) + "\n";
      for (std::string line; std::getline(in, line);)
        if (line.find("natype") != std::string::npos || line.find("NATINFODT") != std::string::npos)
          text += line + "\n";
    }
    return text;
  };

  // Every daemon registers and heartbeats -1 until the detector's round.
  std::map<std::string, peer_seen> seen;
  auto all = [&](auto pred) {
    seen = read_events(events);
    for (const row &r : kRows)
      if (!pred(seen[peer_id(r)])) return false;
    return true;
  };
  ASSERT_TRUE(natlab::wait_until(
      60000, [&] { return all([](const peer_seen &p) { return p.registered && !p.natypes.empty(); }); }, 500))
      << natlab::slurp(events).substr(0, 8000);
  for (const row &r : kRows) {
    SCOPED_TRACE(r.name);
    const peer_seen &p = seen[peer_id(r)];
    EXPECT_EQ(-1, p.natypes.front());
    EXPECT_EQ(-1, p.first_nptype);
    EXPECT_EQ(-1, p.first_upnp);
  }

  // Then each heartbeat turns to a type: wait for the event (bounded).
  const auto deadline = started + kFirstRound + std::chrono::seconds(100);
  auto settled = [](const peer_seen &p) { return !p.natypes.empty() && p.natypes.back() != -1; };
  bool done = false;
  while (!(done = all(settled)) && clk::now() < deadline) std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto elapsed = clk::now() - started;
  ASSERT_TRUE(done) << daemon_logs();
  // Not before the first round: the library started after `started`.
  EXPECT_GE(elapsed, kFirstRound);

  for (const row &r : kRows) {
    SCOPED_TRACE(std::string(r.name) + (r.stund ? " (stund)" : " (stun_server)"));
    const peer_seen &p = seen[peer_id(r)];
    EXPECT_EQ(r.natype, p.natypes.back()) << daemon_logs();
    // Once determined, no heartbeat goes back to -1.
    bool set = false;
    for (int t : p.natypes) {
      if (t != -1) set = true;
      EXPECT_FALSE(set && t == -1);
    }
  }

  // The binding requests reached our STUN server from each NAT's public
  // address (none through the router that drops UDP to the servers), and
  // nothing came before the first round.
  const std::vector<stun_request> reqs = read_stun_log(l.path("stun_server.requests"));
  for (size_t i = 0; i < hosts.size(); ++i) {
    const row &r = kRows[i];
    if (r.stund) continue;
    SCOPED_TRACE(r.name);
    size_t n = 0;
    for (const stun_request &q : reqs)
      if (q.client_ip == hosts[i].wan4) ++n;
    if (r.p == profile::udp_blocked)
      EXPECT_EQ(0u, n) << "from " << hosts[i].wan4;
    else
      EXPECT_GE(n, 2u) << "from " << hosts[i].wan4 << "\n" << natlab::slurp(l.path("stun_server.requests"));
  }
  const long long first_round_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRound).count();
  for (const stun_request &q : reqs) EXPECT_GE(q.ms, first_round_ms) << q.client_ip;
}

}  // namespace
