// ICE description: priorities, the SDP text both ways (also against hostile
// text and small buffers), host gathering through the interface seam, and
// the candidate table's limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ice_desc.h"
#include "nat_test_log.h"
#include "nat_internal.h"
#include "sock.h"
#include "tp_log.h"

namespace {

using nat_test_log::log_text;
// Tests the ICE description from its table of candidates to its SDP text and back. Descriptions
// are built by hand, by the parser or by gathering from a socket, then turned into text or
// compared field by field. Gathering reads interfaces through the replaceable function
// g_nat_list_ifaddr, so its tests supply their own list. Several tests also look for a log line,
// because skipped or left-out candidates do not change the return value.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test_log::env("ice_desc"));

// A colon selects IPv6. The record starts zeroed, so an IPv4 address leaves the rest of the
// address bytes at zero, and the port is stored in network order.
addr_record_t rec(const char *ip, uint16_t port) {
  addr_record_t r{};
  if (strchr(ip, ':')) {
    r.family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, ip, r.address), 1) << ip;
  } else {
    r.family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, ip, r.address), 1) << ip;
  }
  r.port = htons(port);
  return r;
}

// Returns the text by its reported length, or the marker "<-1>" on failure, which matches no SDP
// text and shows up readably in a failed comparison.
std::string gen(const ice_description_t &d, int size = ICE_SDP_BUF_SIZE) {
  std::vector<char> buf((size_t)size);
  int n = ice_generate_sdp(&d, buf.data(), size);
  return n < 0 ? std::string("<-1>") : std::string(buf.data(), (size_t)n);
}

const char *kHead = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n";

// One host and one server-reflexive candidate, both with priority 0, which asks for the computed
// value. The gathered flag decides the last line of the text: end-of-candidates when set, the
// trickle option when not.
ice_description_t example(bool gathered) {
  ice_description_t d;
  ice_init_description("abcd", "0123456789abcdefghijkl", &d);
  addr_record_t h = rec("192.168.1.20", 23001), s = rec("198.51.100.7", 40211);
  EXPECT_EQ(ice_add_candidate(&d, ICE_CAND_TYPE_HOST, 0, &h), 0);
  EXPECT_EQ(ice_add_candidate(&d, ICE_CAND_TYPE_SRFLX, 0, &s), 0);
  d.gathered = gathered;
  return d;
}

TEST(IcePriority, ByTypeAndByAddress) {
  // The value is type preference shifted by 24, plus local preference shifted by 8, plus 256 minus
  // the component. For a host that is 126, 65535 halved to 32767, and component 1: 0x7E000000 +
  // 0x7FFF00 + 0xFF = 0x7E7FFFFF. An unknown type such as 9 gets type preference 0.
  EXPECT_EQ(ice_compute_priority(1), 0x7E7FFFFFu);
  EXPECT_EQ(ice_compute_priority(1), 2122317823u);
  EXPECT_EQ(ice_compute_priority(2), 0x647FFFFFu);
  EXPECT_EQ(ice_compute_priority(2), 1686110207u);
  EXPECT_EQ(ice_compute_priority(3), 0x6E7FFFFFu);
  EXPECT_EQ(ice_compute_priority(9), 0x007FFFFFu);
  struct { const char *ip; uint32_t pref; } rows[] = {
      {"10.1.2.3", 0x90003}, {"172.16.0.9", 0x90009}, {"172.17.0.9", 1}, {"192.168.1.20", 0x90014},
      {"127.0.0.1", 0x900FF}, {"8.8.8.8", 1}, {"2001:db8::1", 0x7FFFFFFF}, {"fd00::5", 0x7FFFFFFF},
  };
  for (auto &r : rows) {
    addr_record_t a = rec(r.ip, 1);
    EXPECT_EQ(ice_compute_priority_by_addr(&a), r.pref) << r.ip;
  }
  EXPECT_EQ(ice_compute_priority_by_addr(nullptr), 0u);
}

TEST(IceGenerate, ExampleTextGatheredAndTrickle) {
  EXPECT_EQ(gen(example(true)), std::string(kHead) +
                                    "a=candidate:1 1 UDP 2122317823 192.168.1.20 23001 typ host\r\n"
                                    "a=candidate:2 1 UDP 1686110207 198.51.100.7 40211 typ srflx raddr 0.0.0.0 rport 0\r\n"
                                    "a=end-of-candidates\r\n");
  // The closing trickle line is 23 bytes with its CR LF, hence the length taken from the end.
  std::string t = gen(example(false));
  ASSERT_GE(t.size(), 23u);
  EXPECT_EQ(t.substr(t.size() - 23), "a=ice-options:trickle\r\n");
}

TEST(IceGenerate, Ipv6AsEightGroups) {
  ice_description_t d;
  ice_init_description("abcd", "0123456789abcdefghijkl", &d);
  addr_record_t a = rec("2001:db8::1", 5000);
  // A priority other than 0 is used as given: the text shows 2147483647 and not the computed host
  // value. The address is written with full four-digit groups, without the "::" shortening.
  ice_add_candidate(&d, ICE_CAND_TYPE_HOST, ICE_PRIORITY_IPV6, &a);
  EXPECT_NE(gen(d).find("a=candidate:1 1 UDP 2147483647 2001:0db8:0000:0000:0000:0000:0000:0001 5000 typ host\r\n"),
            std::string::npos);
}

// Small buffers: whole lines only, nothing written past the size.
TEST(IceGenerate, SmallBuffersKeepWholeLinesAndTheirBounds) {
  ice_description_t d = example(true);
  const std::string full = gen(d);
  // One more than the text, for the terminating zero. At exact - 1 the last candidate line no
  // longer fits and has to go as a whole.
  const int exact = (int)full.size() + 1;
  const char canary = '\x5A';
  for (int size : {1, 40, 80, exact - 1, exact}) {
    std::vector<char> buf((size_t)size + 16, canary);
    int n = ice_generate_sdp(&d, buf.data(), size);
    // The 16 bytes behind the stated size must keep their marker for every size, including those
    // where generation fails.
    for (size_t i = (size_t)size; i < buf.size(); ++i) ASSERT_EQ(buf[i], canary) << "size " << size;
    // The least useful output is the two credential lines, the 21-byte end line and a zero. With a
    // 52-byte head that makes 74, so sizes 1 and 40 fail while 80 succeeds without a candidate.
    if (size < (int)strlen(kHead) + 22) {
      EXPECT_EQ(n, -1) << size;
      continue;
    }
    ASSERT_GT(n, 0) << size;
    std::string t(buf.data(), (size_t)n);
    EXPECT_EQ(buf[(size_t)n], '\0');
    EXPECT_EQ(t.compare(0, strlen(kHead), kHead), 0);
    EXPECT_EQ(t.substr(t.size() - 21), "a=end-of-candidates\r\n") << size;
    // Leaves the end line out of the comparison, since in a shortened text it stands earlier than
    // in the full one.
    EXPECT_EQ(full.compare(0, t.size() - 21, t, 0, t.size() - 21), 0) << "a prefix of whole lines";
    if (size == exact) EXPECT_EQ(t, full);
    else EXPECT_LT(t.size(), full.size());
  }
}

// Fills the table with long addresses so that the text outgrows the buffer. Generation must still
// succeed, drop candidates at a line boundary and close with the end line.
TEST(IceGenerate, FortyIpv6CandidatesInto4096) {
  ice_description_t d;
  ice_init_description("abcd", "0123456789abcdefghijkl", &d);
  for (int i = 0; i < ICE_MAX_CANDIDATES; ++i) {
    addr_record_t a = rec("2001:db8:1111:2222:3333:4444:5555:6666", (uint16_t)(20000 + i));
    ASSERT_EQ(ice_add_candidate(&d, ICE_CAND_TYPE_SRFLX, 0, &a), 0);
  }
  d.gathered = 1;
  std::string t = gen(d, 4096);
  ASSERT_LE(t.size(), 4095u);
  EXPECT_EQ(t.substr(t.size() - 21), "a=end-of-candidates\r\n");
  // Every line is whole and ends with CR LF.
  size_t pos = 0, lines = 0;
  while (pos < t.size()) {
    size_t e = t.find("\r\n", pos);
    ASSERT_NE(e, std::string::npos);
    ++lines;
    pos = e + 2;
  }
  // Two credential lines, forty candidates and the end line would make 43.
  EXPECT_LT(lines, 43u) << "not all forty fit";
  EXPECT_NE(log_text().find("candidates left out"), std::string::npos);
}

TEST(IceParse, LineEndsLastLineAndEndOfCandidates) {
  const std::string body =
      "a=ice-ufrag:wxyz\na=ice-pwd:PPPPPPPPPPPPPPPPPPPPPP\n"
      "a=candidate:1 1 UDP 0 10.0.0.5 5000 typ host\n"
      "a=candidate:2 1 UDP 1686110207 2001:db8::1 6000 typ srflx raddr 0.0.0.0 rport 0\n";
  // Builds the same text with CR LF ends, so that the only difference between the two inputs is
  // the line ending.
  std::string crlf;
  for (char c : body) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  ice_description_t a, b;
  ASSERT_EQ(ice_parse_sdp(body.c_str(), &a), 0);
  ASSERT_EQ(ice_parse_sdp(crlf.c_str(), &b), 0);
  // Both structs are uninitialised before parsing, so this comparison also needs the parser to
  // clear the unused entries and not just the ones it fills.
  EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
  EXPECT_STREQ(a.ufrag, "wxyz");
  EXPECT_EQ(a.pwd_len, 22);
  ASSERT_EQ(a.candidates_cnt, 2);
  // The text says priority 0, which the parser replaces with the computed host value.
  EXPECT_EQ(a.candidates[0].priority, 0x7E7FFFFFu);
  EXPECT_EQ(a.candidates[0].type, ICE_CAND_TYPE_HOST);
  EXPECT_EQ(a.candidates[1].type, ICE_CAND_TYPE_SRFLX);
  EXPECT_EQ(a.candidates[1].address.family, AF_INET6);
  EXPECT_EQ(a.gathered, 0);

  ice_description_t c;
  // A last line without a line end may be cut off, so it is not taken, although here it would
  // parse. The two complete candidates remain.
  std::string cut = body + "a=candidate:3 1 UDP 0 10.0.0.6 5000 typ host";  // no LF
  ASSERT_EQ(ice_parse_sdp(cut.c_str(), &c), 0);
  EXPECT_EQ(c.candidates_cnt, 2);

  // The end line stops the reading of candidates: the third one is complete but comes too late. It
  // also sets gathered.
  std::string ended = body + "a=end-of-candidates\na=candidate:3 1 UDP 0 10.0.0.6 5000 typ host\n";
  ASSERT_EQ(ice_parse_sdp(ended.c_str(), &c), 0);
  EXPECT_EQ(c.candidates_cnt, 2);
  EXPECT_EQ(c.gathered, 1);
}

TEST(IceParse, SkippedLinesAndFullTable) {
  // An unsupported type or transport drops just that line. The parse still succeeds with no
  // candidates, because the credentials are enough.
  std::string t = "a=ice-ufrag:wxyz\r\na=ice-pwd:PPPPPPPPPPPPPPPPPPPPPP\r\n"
                  "a=candidate:1 1 UDP 0 10.0.0.5 5000 typ prflx\r\n"
                  "a=candidate:1 1 UDP 0 10.0.0.5 5000 typ relay\r\n"
                  "a=candidate:1 1 TCP 0 10.0.0.5 5000 typ host\r\n"
                  "a=ice-options:trickle\r\n";
  ice_description_t d;
  ASSERT_EQ(ice_parse_sdp(t.c_str(), &d), 0);
  EXPECT_EQ(d.candidates_cnt, 0);
  EXPECT_NE(log_text().find("parse sdp.error: a=ice-options:trickle"), std::string::npos);
  // The spelling has to match the logged text letter for letter.
  EXPECT_NE(log_text().find("parse sdp.invald: a=candidate:1 1 UDP 0 10.0.0.5 5000 typ prflx"), std::string::npos);

  std::string many = "a=ice-ufrag:wxyz\na=ice-pwd:PPPPPPPPPPPPPPPPPPPPPP\n";
  for (int i = 0; i < 45; ++i)
    many += "a=candidate:" + std::to_string(i + 1) + " 1 UDP 0 10.0.1." + std::to_string(i + 1) + " 5000 typ host\n";
  ASSERT_EQ(ice_parse_sdp(many.c_str(), &d), 0);
  ASSERT_EQ(d.candidates_cnt, 40);
  EXPECT_EQ(d.candidates[39].address.address[3], 40);
  EXPECT_NE(log_text().find("cur candidates_cnt=40 full"), std::string::npos);
}

TEST(IceParse, RefusedTexts) {
  // The longest accepted length is 67 for either credential, and 68 is refused. It is not
  // shortened, since a cut password would fail later against the peer.
  const std::string u68(68, 'u'), u67(67, 'u');
  struct { std::string text; int ret; } rows[] = {
      {"a=ice-ufrag:" + u68 + "\na=ice-pwd:PPPPPPPPPPPPPPPPPPPPPP\n", -1},
      {"a=ice-ufrag:abcd\na=ice-pwd:" + u68 + "\n", -1},
      {"a=ice-ufrag:" + u67 + "\na=ice-pwd:" + u67 + "\n", 0},
      {"a=ice-pwd:PPPPPPPPPPPPPPPPPPPPPP\n", -1},
      {"a=ice-ufrag:abcd\n", -1},
      {"", -1},
  };
  for (auto &r : rows) {
    ice_description_t d;
    EXPECT_EQ(ice_parse_sdp(r.text.c_str(), &d), r.ret) << r.text;
  }
  ice_description_t d;
  EXPECT_EQ(ice_parse_sdp(nullptr, &d), -1);
}

TEST(IceParse, UnsafeTargetsAndPortsAreDropped) {
  // The ports cover zero, overflow and trailing letters; kept in 16 bits, 99999 would have turned
  // into 34463. The addresses cover unspecified, loopback, multicast, broadcast and link-local
  // ones, and one with too few parts.
  const char *bad[] = {"10.0.0.5 0", "10.0.0.5 65536", "10.0.0.5 99999", "10.0.0.5 12x",
                       "0.0.0.0 5000", "127.0.0.1 5000", "224.0.0.1 5000", "255.255.255.255 5000",
                       "169.254.1.1 5000", "fe80::1 5000", "::1 5000", ":: 5000", "ff02::1 5000",
                       "1.2.3 5000"};
  for (const char *b : bad) {
    // The good second candidate shows that a bad line is dropped alone. It uses 65535, the highest
    // port, and a private address, both of which must stay.
    std::string t = std::string("a=ice-ufrag:abcd\na=ice-pwd:PPPPPPPPPPPPPPPPPPPPPP\na=candidate:1 1 UDP 0 ") + b +
                    " typ host\na=candidate:2 1 UDP 0 192.168.7.7 65535 typ host\n";
    ice_description_t d;
    ASSERT_EQ(ice_parse_sdp(t.c_str(), &d), 0) << b;
    ASSERT_EQ(d.candidates_cnt, 1) << b;
    EXPECT_EQ(d.candidates[0].address.port, htons(65535)) << "private addresses stay";
  }
  EXPECT_NE(log_text().find("parse sdp.invald: a=candidate:1 1 UDP 0 1.2.3 5000 typ host"), std::string::npos);
}

// Types, priorities, addresses and the gathered flag must survive the trip through text. The IPv6
// host carries an explicit priority, so it also shows that a nonzero priority is read back and not
// computed anew.
TEST(IceRoundTrip, HostSrflxAndIpv6InBothStates) {
  for (bool gathered : {false, true}) {
    ice_description_t d = example(gathered);
    addr_record_t v6 = rec("2001:db8::42", 7000);
    ice_add_candidate(&d, ICE_CAND_TYPE_HOST, ICE_PRIORITY_IPV6, &v6);
    ice_description_t back;
    ASSERT_EQ(ice_parse_sdp(gen(d).c_str(), &back), 0);
    EXPECT_STREQ(back.ufrag, d.ufrag);
    EXPECT_STREQ(back.pwd, d.pwd);
    EXPECT_EQ(back.gathered, gathered);
    ASSERT_EQ(back.candidates_cnt, 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(back.candidates[i].type, d.candidates[i].type);
      EXPECT_EQ(back.candidates[i].priority, d.candidates[i].priority);
      EXPECT_TRUE(addr_record_is_equal(&back.candidates[i].address, &d.candidates[i].address, 1)) << i;
    }
  }
}

TEST(IceInit, RandomTextsDifferAcrossForkedProcesses) {
  ice_description_t d;
  // Null for both texts asks for random ones: 4 characters of ufrag and 22 of pwd.
  ASSERT_EQ(ice_init_description(nullptr, nullptr, &d), 0);
  ASSERT_EQ(d.ufrag_len, 4);
  ASSERT_EQ(d.pwd_len, 22);
  EXPECT_EQ(strlen(d.ufrag), 4u);
  EXPECT_EQ(strlen(d.pwd), 22u);
  for (const char *p = d.pwd; *p; ++p) EXPECT_TRUE(isalnum((unsigned char)*p)) << d.pwd;
  int fds[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(fds[i]), 0);
    // The parent has already drawn random text, so any generator state kept in memory is copied to
    // both children. They would then produce the same password unless fresh randomness is used.
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      ice_description_t c;
      ice_init_description(nullptr, nullptr, &c);
      ssize_t w = write(fds[i][1], c.pwd, 22);
      // Leaves without running exit handlers or the remaining tests in the child.
      _exit(w == 22 ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies early gives end of file at the read
    // below instead of blocking it.
    close(fds[i][1]);
  }
  // Zeroed and one byte longer than the password, so that the bytes read form terminated strings.
  char got[2][23] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(read(fds[i][0], got[i], 22), 22);
    close(fds[i][0]);
    int st = 0;
    waitpid(pids[i], &st, 0);
  }
  EXPECT_STRNE(got[0], got[1]);
  EXPECT_STRNE(got[0], d.pwd);
}

// ---- Host gathering through the interface seam ----

struct iface { const char *name; const char *ip; };
// Holds plain pointers, so the strings behind the names and addresses must live as long as the
// list is in use.
std::vector<iface> g_ifaces;

// Stands in for the system's interface list. It calls back for every entry even after a nonzero
// return, and passes on the last return value.
int fake_list(sock_ifaddr_cb cb, void *user) {
  int ret = 0;
  for (auto &f : g_ifaces) {
    ipaddr_t a{};
    sock_set_addr(&a, f.ip, 0);
    ret = cb(f.name, &a, user);
  }
  return ret;
}

// Restores the real function in the destructor, so a failed ASSERT that leaves the test early does
// not leak the fake list into later tests.
struct if_seam {
  if_seam() { g_nat_list_ifaddr = fake_list; }
  ~if_seam() { g_nat_list_ifaddr = sock_list_ifaddr; }
};

// Binds to port 0, so the kernel picks a free port; callers read it back with sock_sockname.
int udp_socket(const char *ip) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
  return fd;
}

// Of the nine entries two remain: the IPv4 address of eth0 and one starting with 10. Both IPv6
// entries, the link-local address and loopback are dropped. The interfaces carry no port, so
// candidates get the one the socket is bound to.
TEST(IceGather, InterfaceFilterAndOrder) {
  if_seam s;
  g_ifaces = {{"docker0", "172.17.0.1"}, {"tun0", "10.8.0.1"},  {"tap1", "10.9.0.1"},
              {"utun3", "10.10.0.1"},    {"eth0", "192.168.1.20"}, {"eth0", "fe80::1"},
              {"eth0", "2001:db8::1"},   {"eth1", "169.254.3.3"}, {"lo", "127.0.0.1"}};
  int fd = udp_socket("0.0.0.0");
  ipaddr_t self;
  sock_sockname(fd, &self);
  ice_description_t d;
  ice_init_description("abcd", "0123456789abcdefghijkl", &d);
  ASSERT_EQ(ice_gather_local_candidates(&d, fd), 0);
  ASSERT_EQ(d.candidates_cnt, 2);
  EXPECT_EQ(d.candidates[0].address.address[0], 192) << "the last found first";
  EXPECT_EQ(d.candidates[1].address.address[0], 10);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(d.candidates[i].type, ICE_CAND_TYPE_HOST);
    EXPECT_EQ(d.candidates[i].priority, 0x7E7FFFFFu);
    EXPECT_EQ(d.candidates[i].address.port, self.port);
    EXPECT_EQ(d.candidates[i].address.family, AF_INET);
  }

  static std::vector<std::string> texts;
  texts.clear();
  g_ifaces.clear();
  for (int i = 0; i < 45; ++i) texts.push_back("10.20.0." + std::to_string(i + 1));
  // Runs after all strings are in place, because growing the vector moves short strings and would
  // leave earlier c_str pointers dangling.
  for (auto &t : texts) g_ifaces.push_back({"eth0", t.c_str()});
  ice_init_description("abcd", "0123456789abcdefghijkl", &d);
  ice_gather_local_candidates(&d, fd);
  // Gathering stops at 39, one below the table size of 40, so a further candidate can still be
  // added.
  ASSERT_EQ(d.candidates_cnt, 39);
  // Entries come out in reverse, so the first is the 39th interface and not the 45th: the limit
  // keeps the earliest found.
  EXPECT_EQ(d.candidates[0].address.address[3], 39);
  close(fd);
}

TEST(IceGather, BoundSocketGivesExactlyItsAddress) {
  if_seam s;
  g_ifaces = {{"eth0", "192.168.1.20"}};
  int fd = udp_socket("127.0.0.1");  // any specific address; the interface list is not read
  ipaddr_t self;
  sock_sockname(fd, &self);
  ice_description_t d;
  ice_init_description("abcd", "0123456789abcdefghijkl", &d);
  ice_gather_local_candidates(&d, fd);
  // The fake list offers eth0, so one candidate with the socket's own address shows that it was
  // not consulted. Loopback is accepted here although the interface filter drops it.
  ASSERT_EQ(d.candidates_cnt, 1);
  EXPECT_EQ(d.candidates[0].address.address[0], 127);
  EXPECT_EQ(d.candidates[0].address.port, self.port);
  close(fd);
}

TEST(IceTable, FindFromTheLastAndFullTable) {
  ice_description_t d;
  ice_init_description("abcd", "0123456789abcdefghijkl", &d);
  addr_record_t a = rec("10.0.0.1", 1000), b = rec("10.0.0.2", 1000), a2 = rec("10.0.0.1", 1001);
  ice_add_candidate(&d, ICE_CAND_TYPE_HOST, 0, &a);
  ice_add_candidate(&d, ICE_CAND_TYPE_SRFLX, 0, &b);
  ice_add_candidate(&d, ICE_CAND_TYPE_HOST, 0, &b);
  EXPECT_EQ(ice_find_candidate(&d, ICE_CAND_TYPE_HOST, nullptr), &d.candidates[2]);
  // With an address given, the search runs from the end and compares address and port only. The
  // same address was added as srflx at index 1 and as host at index 2, so index 2 is found.
  EXPECT_EQ(ice_find_candidate(&d, ICE_CAND_TYPE_SRFLX, &b), &d.candidates[2]) << "type not compared";
  EXPECT_EQ(ice_find_candidate(&d, 0, &a), &d.candidates[0]);
  EXPECT_EQ(ice_find_candidate(&d, 0, &a2), nullptr) << "ports compared";
  EXPECT_EQ(ice_find_candidate(&d, ICE_CAND_TYPE_PRFLX, nullptr), nullptr);
  while (d.candidates_cnt < ICE_MAX_CANDIDATES) ASSERT_EQ(ice_add_candidate(&d, 1, 0, &a), 0);
  // A full table refuses the candidate and leaves the count alone, so a caller has to check the
  // result.
  EXPECT_EQ(ice_add_candidate(&d, 1, 0, &a), -1);
  EXPECT_EQ(d.candidates_cnt, 40);
  EXPECT_NE(log_text().find("cur candidates_cnt=40 full"), std::string::npos);
  EXPECT_STREQ(ice_addr_record_tostring(&a2), "10.0.0.1:1001");
}

}  // namespace
