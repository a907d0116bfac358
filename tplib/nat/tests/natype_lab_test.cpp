// NAT type detection in the NAT lab: every profile against our stun_server,
// stund and coturn (each lab refereed first by Debian's stun client), the
// scripted misbehaviours of our server, and what a detection leaves behind.
//
// Every detection runs in a child process inside its host's namespace (the
// runtime base keeps per-process state); results come back through the
// child's pipe and the parent asserts.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nat_internal.h"
#include "natlab.h"
#include "natlab_gtest.h"
#include "sock.h"
#include "stun_codec.h"
#include "tp_natype.h"
#include "tphnd.h"
#include "testbed_support.h"

namespace {

using natlab::profile;
using natlab::say;
using tolvan::testbed::mono_ms;


// Each test builds a NAT lab, starts one STUN server in it and runs detect() in a child inside a
// host's namespace. The child drives the library's loop until its detections have called back,
// then writes result lines to its pipe. In the parent, parse() turns that text back into a report,
// and expect_clean() checks what the detection left behind. The matrix checks the lab with a
// separate referee before it judges the detector, while the script tests also read the server's
// request log. The disabled capture test uses raw sockets instead of detect() and writes fixture
// files.
int count_fds() {
  int n = 0;
  // The count includes the entries "." and ".." and the descriptor opendir itself holds. These
  // extras are the same in each count, so they cancel when detect() subtracts two results; the
  // absolute number means little.
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// ---- the detecting child ----------------------------------------------------

std::atomic<int> g_sends{0}, g_zero_sends{0};

// Stands in for sendto inside the library and passes the call on unchanged. It counts before
// sending, so a send that fails is counted too. Comparing s_addr with 0 needs no byte swap, as
// zero is the same in either order. The counters are per process, which keeps them apart for
// detections run in separate children.
ssize_t counting_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen) {
  ++g_sends;
  if (to && to->sa_family == AF_INET && ((const sockaddr_in *)to)->sin_addr.s_addr == 0) ++g_zero_sends;
  return ::sendto(fd, buf, len, flags, to, tolen);
}

// Used on both sides of the pipe: on_natype() fills it in the child, parse() refills it in the
// parent. The started field is not sent, so it stays 0 in the parent, and -99 marks a detection
// that has had no callback yet.
struct detection {
  int callbacks = 0;
  int natype = -99;
  std::string mapped_ip;
  uint32_t mapped_port = 0;
  uint32_t local_port = 0;
  long long elapsed = 0;
  long long started = 0;
};

// A second callback overwrites the result but raises the count, so expect_clean() still sees it.
// The mapped address is copied into a string, which keeps it valid after the callback returns. A
// null address becomes "(null)" so that the det line keeps its number of space-separated fields.
void on_natype(int natype, const tphnd_addr_t *local, const tphnd_addr_t *mapped, void *ud) {
  auto *d = static_cast<detection *>(ud);
  ++d->callbacks;
  d->natype = natype;
  d->mapped_ip = mapped->ip ? mapped->ip : "(null)";
  d->mapped_port = mapped->port;
  d->local_port = local->port;
  d->elapsed = mono_ms() - d->started;
  EXPECT_EQ(local->ip, nullptr);
}

// Runs n detections at once against server:3478 and reports them:
//   det <natype> <mapped ip> <mapped port> <local port> <elapsed ms> <callbacks>
//   sum <sends> <sends to 0.0.0.0> <live detections> <descriptor change>
int detect(int out, const std::string &server, int n) {
  // Installed before tp_init so that no send of the library can escape the counters.
  sock_set_sendto_fn(counting_sendto);
  tp_init_params_t p{};
  p.local_name = "natype_lab";
  // The failure codes 10 and 11 differ so that the status in the report's raw text tells a failed
  // init from a refused start.
  if (tp_init(&p) != 0) return 10;
  // One pass before the baseline, so that descriptors opened by init or by the first turn of the
  // loop are not taken for leaks of a detection.
  tp_update(0);
  const int fds_before = count_fds();
  // Sized once and never grown: the address of each element is handed out as callback data, and a
  // reallocation would leave those pointers dangling.
  std::vector<detection> d((size_t)n);
  for (auto &x : d) {
    x.started = mono_ms();
    if (tp_get_natype(server.c_str(), 3478, on_natype, &x) != 0) return 11;
  }
  // Shorter than the 25 s the callers allow the child, so a detection that hangs is still
  // reported, with 0 callbacks, instead of losing the whole output to the time limit.
  const long long until = mono_ms() + 15000;
  auto all_done = [&] {
    for (auto &x : d)
      if (x.callbacks == 0) return false;
    return true;
  };
  while (!all_done() && mono_ms() < until) tp_update(0);
  // A few more passes: no second callback may come.
  for (int i = 0; i < 5; ++i) tp_update(0);
  for (auto &x : d) {
    say(out, "det " + std::to_string(x.natype) + " " + x.mapped_ip + " " + std::to_string(x.mapped_port) + " " +
                 std::to_string(x.local_port) + " " + std::to_string(x.elapsed) + " " + std::to_string(x.callbacks));
  }
  // Written last, after the extra passes, so the live count and descriptor change describe the
  // state once the detections have ended.
  say(out, "sum " + std::to_string(g_sends.load()) + " " + std::to_string(g_zero_sends.load()) + " " +
               std::to_string(natype_live_count()) + " " + std::to_string(count_fds() - fds_before));
  return 0;
}

// The negative defaults remain if the child ends before its sum line. Then live is -1 and fd_delta
// is -99, and expect_clean() fails instead of passing on zeros.
struct report {
  std::vector<detection> dets;
  int sends = -1, zero_sends = -1, live = -1, fd_delta = -99;
  std::string raw;
};

report parse(const natlab::result &r) {
  report rep;
  rep.raw = r.out + (r.timed_out ? "(timed out)" : "") + " status " + std::to_string(r.status);
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    if (kind == "det") {
      detection d;
      ls >> d.natype >> d.mapped_ip >> d.mapped_port >> d.local_port >> d.elapsed >> d.callbacks;
      rep.dets.push_back(d);
    } else if (kind == "sum") {
      ls >> rep.sends >> rep.zero_sends >> rep.live >> rep.fd_delta;
    }
  }
  return rep;
}

// Checks what every detection must leave: one callback each, no live
// detection, no descriptor.
void expect_clean(const report &rep) {
  // An empty list passes this loop, so callers assert the number of detections first.
  for (const detection &d : rep.dets) EXPECT_EQ(d.callbacks, 1) << rep.raw;
  EXPECT_EQ(rep.live, 0) << rep.raw;
  EXPECT_EQ(rep.fd_delta, 0) << rep.raw;
}

using natlab::diag_on_failure;

// ---- the matrix: every profile against one server -----------------------------

enum class server_kind { ours, stund, coturn };

// The name serves as the test name suffix and as the start of the fixture file name in the capture
// test, so a change here affects both.
const char *server_name(server_kind k) {
  return k == server_kind::ours ? "stun_server" : k == server_kind::stund ? "stund" : "coturn";
}

// Scripts reach our own server only; for the other two kinds they are ignored.
void start_server(natlab::lab &l, server_kind k, const std::vector<std::string> &scripts = {}) {
  if (k == server_kind::ours) l.start_stun_server(scripts);
  if (k == server_kind::stund) l.start_stund();
  if (k == server_kind::coturn) l.start_coturn();
}

struct matrix_row {
  profile p;
  int natype;
};
// The index of a row is also the index of its host, referee and child in the matrix test, so those
// lists must keep this order.
const matrix_row k_matrix[] = {
    {profile::open, NATYPE_OPEN_INTERNET},
    {profile::full_cone, NATYPE_FULL_CONE},
    {profile::restricted_cone, NATYPE_RESTRICTED_CONE},
    {profile::port_restricted, NATYPE_PORT_RESTRICTED_CONE},
    {profile::symmetric_random, NATYPE_SYMMETRIC},
    {profile::symmetric_seq2, NATYPE_SYMMETRIC},
    {profile::udp_blocked, NATYPE_BLOCKED},
    {profile::firewall, NATYPE_SYMMETRIC_FIREWALL},
};

class NatypeMatrix : public ::testing::TestWithParam<server_kind> {};

TEST_P(NatypeMatrix, EveryProfileIsClassified) {
  NATLAB_REQUIRE();
  natlab::lab l;
  diag_on_failure diag{l};
  start_server(l, GetParam());
  std::vector<std::pair<std::string, profile>> rows;
  for (const matrix_row &r : k_matrix) rows.push_back({natlab::profile_name(r.p), r.p});
  std::vector<natlab::host> hosts = l.add_profile_hosts(rows);

  // The referee first, in every host at once. The restricted cone gets the
  // direct probe, which contacts only the primary IP.
  std::vector<natlab::child> referees;
  // A host without a reliable referee gets an empty child as a placeholder, which keeps
  // referees[i] in step with hosts[i].
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (natlab::referee_expectation(k_matrix[i].p).reliable)
      referees.push_back(l.start_exec(hosts[i].ns, {"stun", l.pub_ip(10)}, 25000));
    else
      referees.emplace_back();
  }
  // These checks finish before any detection starts and stop the test on a mismatch, so a wrongly
  // built lab is not blamed on the detector.
  for (size_t i = 0; i < hosts.size(); ++i) {
    natlab::referee_row want = natlab::referee_expectation(k_matrix[i].p);
    if (!want.reliable) {
      ASSERT_EQ(natlab::restricted_cone_probe(l, hosts[i]), "") << "lab broken";
      continue;
    }
    natlab::result r = referees[i].wait();
    ASSERT_EQ(r.status, want.status) << "lab broken in " << natlab::profile_name(k_matrix[i].p) << ":\n" << r.out;
  }

  // Then all eight detections at once.
  const std::string server = l.pub_ip(10);
  // All children are started before the first wait. Waiting inside the start loop would run the
  // eight detections one after another.
  std::vector<natlab::child> kids;
  for (const natlab::host &h : hosts)
    kids.push_back(l.start(h.ns, 25000, [server](int out) { return detect(out, server, 1); }));
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(natlab::profile_name(k_matrix[i].p));
    report rep = parse(kids[i].wait());
    ASSERT_EQ(rep.dets.size(), 1u) << rep.raw;
    const detection &d = rep.dets[0];
    EXPECT_EQ(d.natype, k_matrix[i].natype) << rep.raw;
    expect_clean(rep);
    EXPECT_LE(d.elapsed, 10500) << rep.raw;
    switch (k_matrix[i].p) {
      case profile::port_restricted:
        // The router's WAN address and the host's own port (masquerade keeps it).
        EXPECT_EQ(d.mapped_ip, hosts[i].wan4) << rep.raw;
        EXPECT_EQ(d.mapped_port, d.local_port) << rep.raw;
        break;
      case profile::open:
        EXPECT_EQ(d.mapped_ip, hosts[i].ip4) << rep.raw;
        break;
      case profile::udp_blocked:
        EXPECT_EQ(d.mapped_ip, "0.0.0.0") << rep.raw;
        EXPECT_EQ(d.mapped_port, 0u) << rep.raw;
        // With no answer the detection never gets past its first test: five transmissions 500 ms
        // apart take 2500 ms. The time bounds below allow 100 ms less for timer rounding and 2 s
        // more for a busy machine.
        EXPECT_EQ(rep.sends, 5) << rep.raw;
        EXPECT_GE(d.elapsed, 2400) << rep.raw;
        EXPECT_LE(d.elapsed, 4500) << rep.raw;
        break;
      default:
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, NatypeMatrix,
                         ::testing::Values(server_kind::ours, server_kind::stund, server_kind::coturn),
                         [](const ::testing::TestParamInfo<server_kind> &i) {
                           return std::string(server_name(i.param));
                         });

// ---- scripts of our server ------------------------------------------------------

struct script_row {
  // The text goes to the server as it stands, selects the extra checks in the test body and
  // becomes the test's name.
  const char *script;
  profile host;
  int natype;
};

// A reply with the wrong id must count as no reply, so "wrong-id" ends with the same type as
// "silent".
const script_row k_scripts[] = {
    {"dup-late=700", profile::port_restricted, NATYPE_PORT_RESTRICTED_CONE},
    {"delay=600", profile::port_restricted, NATYPE_PORT_RESTRICTED_CONE},
    {"error-on-change", profile::full_cone, NATYPE_UNKNOWN},
    {"ignore-change", profile::full_cone, NATYPE_UNKNOWN},
    {"no-changed", profile::port_restricted, NATYPE_UNKNOWN},
    {"alt-silent", profile::port_restricted, NATYPE_BLOCKED},
    {"alt-other-mapping", profile::port_restricted, NATYPE_SYMMETRIC},
    {"wrong-id", profile::port_restricted, NATYPE_BLOCKED},
    {"junk=100", profile::port_restricted, NATYPE_PORT_RESTRICTED_CONE},
    {"silent", profile::port_restricted, NATYPE_BLOCKED},
};

// One request line of the server's log.
struct logged {
  long long ms;
  std::string src, dst, id;
  int flags;
};

// Gives one entry per line of the file, so the size is the number of logged requests. A file that
// can't be opened gives an empty list, which the size checks then reject.
std::vector<logged> read_log(const std::string &path) {
  std::vector<logged> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    logged l{};
    std::istringstream ls(line);
    ls >> l.ms >> l.src >> l.dst >> l.id >> l.flags;
    out.push_back(l);
  }
  return out;
}

class NatypeScript : public ::testing::TestWithParam<script_row> {};

TEST_P(NatypeScript, DetectionEndsAsExpected) {
  NATLAB_REQUIRE();
  const script_row &row = GetParam();
  natlab::lab l;
  diag_on_failure diag{l};
  start_server(l, server_kind::ours, {row.script});
  natlab::host h = l.add_profile_host("h", row.host);
  const std::string server = l.pub_ip(10);
  report rep = parse(l.run(h.ns, 25000, [server](int out) { return detect(out, server, 1); }));
  ASSERT_EQ(rep.dets.size(), 1u) << rep.raw;
  const detection &d = rep.dets[0];
  EXPECT_EQ(d.natype, row.natype) << rep.raw;
  EXPECT_LE(d.elapsed, 10500) << rep.raw;
  expect_clean(rep);
  std::vector<logged> log = read_log(l.path("stun_server.requests"));
  const std::string script = row.script;
  if (script == "no-changed") {
    // Test I answered at once, test II five times, then -1 at once: nothing
    // goes to 0.0.0.0 and no test I' is sent.
    EXPECT_EQ(rep.zero_sends, 0) << rep.raw;
    EXPECT_EQ(rep.sends, 6) << rep.raw;
    // The server must have logged as many requests as the child sent, so none of the six went to
    // an address where nobody listens.
    EXPECT_EQ(log.size(), 6u);
    EXPECT_LE(d.elapsed, 4500) << rep.raw;  // 2.5 s of test II, then at once
  }
  if (script == "silent") {
    // Five transmissions of test I, 500 ms apart, each with its own id.
    ASSERT_EQ(log.size(), 5u);
    std::set<std::string> ids;
    for (size_t i = 0; i < log.size(); ++i) {
      ids.insert(log[i].id);
      EXPECT_EQ(log[i].flags, 0);
      // The first eight characters are the same in each id, so the five distinct ids required
      // below must differ in the rest.
      EXPECT_EQ(log[i].id.substr(0, 8), "5354554e");
      if (i > 0) {
        // 500 ms apart; a loaded machine may add some delay, never less.
        EXPECT_GE(log[i].ms - log[i - 1].ms, 450) << i;
        // A gap of 900 ms is still below two intervals, so a transmission left out would not pass
        // as a late one.
        EXPECT_LE(log[i].ms - log[i - 1].ms, 900) << i;
      }
    }
    EXPECT_EQ(ids.size(), 5u);
    // The last of five transmissions leaves after 4 * 500 = 2000 ms. A minimum of 2400 ms
    // therefore shows that the detection also waits for an answer to that one before giving up.
    EXPECT_GE(d.elapsed, 2400) << rep.raw;
    EXPECT_EQ(d.mapped_ip, "0.0.0.0");
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, NatypeScript, ::testing::ValuesIn(k_scripts),
                         [](const ::testing::TestParamInfo<script_row> &i) {
                           std::string n = i.param.script;
                           // gtest accepts only letters, digits and underscores in a parameter
                           // name, so "dup-late=700" becomes "dup_late_700". The cast is needed
                           // because isalnum is undefined for negative char values.
                           for (char &c : n)
                             if (!isalnum((unsigned char)c)) c = '_';
                           return n;
                         });

// Two detections started together in one host use two sockets and report
// independently.
TEST(NatypeLab, TwoDetectionsInOneHost) {
  NATLAB_REQUIRE();
  natlab::lab l;
  diag_on_failure diag{l};
  start_server(l, server_kind::ours);
  natlab::host h = l.add_profile_host("pr", profile::port_restricted);
  const std::string server = l.pub_ip(10);
  // Both detections run in one child and share its loop, so their results come back as two det
  // lines and a single sum line.
  report rep = parse(l.run(h.ns, 25000, [server](int out) { return detect(out, server, 2); }));
  ASSERT_EQ(rep.dets.size(), 2u) << rep.raw;
  EXPECT_NE(rep.dets[0].local_port, rep.dets[1].local_port);
  for (const detection &d : rep.dets) EXPECT_EQ(d.natype, NATYPE_PORT_RESTRICTED_CONE) << rep.raw;
  expect_clean(rep);
}

// ---- captured answers of the Debian servers ---------------------------------------
// Run once by hand with --gtest_also_run_disabled_tests to refresh the
// fixtures of stun_codec_test (fixtures/stun/<server>_rfc<N>.hex). The client
// is the open host <pub>.50, port 40000.

std::string to_hex_lines(const std::vector<uint8_t> &b) {
  // Puts 16 bytes on a line and ends the last line with a newline: 20 bytes give a line of 16 and
  // a line of 4.
  std::string s;
  char x[4];
  for (size_t i = 0; i < b.size(); ++i) {
    snprintf(x, sizeof x, "%02x", b[i]);
    s += x;
    s += (i % 16 == 15 || i + 1 == b.size()) ? "\n" : " ";
  }
  return s;
}

TEST(NatypeLab, DISABLED_CaptureServerAnswers) {
  NATLAB_REQUIRE();
  for (server_kind k : {server_kind::stund, server_kind::coturn}) {
    natlab::lab l;
    start_server(l, k);
    natlab::host h = l.add_profile_host("open", profile::open);
    const std::string server = l.pub_ip(10);
    natlab::result r = l.run(h.ns, 10000, [server](int out) -> int {
      for (int rfc : {3489, 5389}) {
        st_msg_t m{};
        m.msg_method = STUN_METHOD_BINDING;
        st_generate_transcation(m.tid);
        uint8_t buf[256];
        // Both writers return the space left in the buffer, not the length written. With 236 left
        // of 256, the sendto below sends 20 bytes.
        int left = rfc == 3489 ? st_write_rfc3489_msg(buf, sizeof buf, &m) : st_write_msg(buf, sizeof buf, &m, nullptr);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(40000);
        bind(fd, (sockaddr *)&self, sizeof self);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(3478);
        inet_pton(AF_INET, server.c_str(), &to.sin_addr);
        sendto(fd, buf, sizeof buf - (size_t)left, 0, (sockaddr *)&to, sizeof to);
        timeval tv{2, 0};
        // A server that stays silent makes recv fail after 2 s. The child then returns 1, and the
        // parent stops before it writes any fixture.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t ans[1500];
        ssize_t n = recv(fd, ans, sizeof ans, 0);
        // Closed before the next round, which binds port 40000 again.
        close(fd);
        if (n <= 0) return 1;
        say(out, "rfc" + std::to_string(rfc) + " " + to_hex_lines(std::vector<uint8_t>(ans, ans + n)));
      }
      return 0;
    });
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream in(r.out);
    std::string text = r.out;
    for (int rfc : {3489, 5389}) {
      // The tag "rfc3489 " is 8 characters long, so the hex text starts at at + 8. The search for
      // the next tag starts past the current one and can't hit the bytes, as hex digits contain no
      // "r". After the last tag the body runs to the end of the text.
      size_t at = text.find("rfc" + std::to_string(rfc) + " ");
      ASSERT_NE(at, std::string::npos);
      size_t end = text.find("rfc", at + 4);
      std::string body = text.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
      // Opening the file this way truncates it, so an earlier capture is replaced.
      std::ofstream f(std::string(TOLVAN_NAT_FIXTURES_DIR) + "/stun/" + server_name(k) + "_rfc" +
                      std::to_string(rfc) + ".hex");
      f << "# The answer of " << server_name(k) << " to an RFC " << rfc
        << " Binding request from 203.0.113.50:40000\n# to 203.0.113.10:3478, captured in the NAT lab.\n"
        << body;
    }
  }
}

}  // namespace
