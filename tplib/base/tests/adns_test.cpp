// Resolver and cache, against the fake resolver on loopback. The loop runs on
// the test thread; its clock is the system clock plus an offset that tests
// move forward, so time limits and cache lifetimes pass without waiting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "ct_clock.h"
#include "plat.h"
#include "support/fake_dns.h"
#include "tp_adns.h"
#include "tphnd.h"

namespace {

// Shared by every test: the offset is only ever added to, so loop time never runs backwards from
// one test to the next. Tests use different domain names, so that an address cached by one cannot
// answer another's query.
std::atomic<uint64_t> g_offset_ms{0};
uint64_t fake_mono() { return plat_mono_ms() + g_offset_ms.load(); }

// The offset alone only changes what fake_mono returns next; ct_update_curtime follows so that the
// library takes up the jump at once. The tests pump afterwards to let anything now due run.
void advance(uint64_t ms) {
  g_offset_ms.fetch_add(ms);
  ct_update_curtime();
}

class lib_env : public ::testing::Environment {
 public:
  void SetUp() override {
    // The clock is replaced before tp_init, so that no time taken during start-up comes from a
    // different source than later ones.
    ct_set_clock_source(fake_mono, nullptr);
    tp_init_params_t p{};
    p.local_name = "adns_test";
    ASSERT_EQ(tp_init(&p), 0);
  }
};
// Initialising this global registers the environment before main runs the tests. GoogleTest takes
// ownership of the object and deletes it, so it must not be freed here.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new lib_env);

// Tests pred before each pass and once more after the loop, so success on the last pass still
// counts. pred can therefore run again after it was true and must have no side effects. The bound
// turns an answer that never comes into a failed assertion instead of a hang.
template <typename P>
bool pump_until(P pred, int passes = 200) {
  for (int i = 0; i < passes && !pred(); ++i) tp_update(0);
  return pred();
}

void pump(int passes) {
  for (int i = 0; i < passes; ++i) tp_update(0);
}

std::string ip_of(const tp_adns_result_t &r) {
  // INET6_ADDRSTRLEN is large enough for the text of either family.
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(r.is_ipv6 ? AF_INET6 : AF_INET, r.address, buf, sizeof buf);
  return buf;
}

// One query and what its callback saw.
struct query {
  tphnd_t *hnd = nullptr;
  int calls = 0;
  // Stays -1 until the callback runs, which tells "never called" apart from "called with no
  // addresses" (0).
  int n = -1;
  std::vector<std::string> ips;
  std::vector<uint32_t> v6;
  // Set to false where the test destroys the handle itself, so that it is not destroyed twice.
  bool destroy_in_cb = true;

  // Static because the library takes a plain function pointer; the query comes back through ud.
  // Addresses are turned into text here, so nothing points into res after the callback returns.
  static void cb(tphnd_t *h, int n, tp_adns_result_t *res, void *ud) {
    auto *q = static_cast<query *>(ud);
    ++q->calls;
    q->n = n;
    for (int i = 0; i < n; ++i) {
      q->ips.push_back(ip_of(res[i]));
      q->v6.push_back(res[i].is_ipv6);
    }
    if (q->destroy_in_cb) {
      EXPECT_EQ(tphnd_destroy(h), 0);
      q->hnd = nullptr;
    }
  }

  // Hands out this as user_data, so the query must not move or die while a callback is still
  // possible. Many callers pass a literal, whose temporary string is gone soon after this returns.
  int start(const std::string &domain) {
    tp_adns_params_t p{};
    p.domain = domain.c_str();
    p.cb = cb;
    p.user_data = this;
    int ret = tp_adns_query(&p);
    hnd = p.hnd;
    return ret;
  }
  bool done() const { return calls > 0; }
};

// Long enough that the real time passing while a test pumps never reaches it.
constexpr int k_limit_ms = 5000;

class AdnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tp_adns_set_servers(dns.spec().c_str()), 0);
    tp_adns_set_time_limit(k_limit_ms);
  }
  // Runs before the dns member is destroyed, so the settings are changed while the fake resolver
  // still exists.
  void TearDown() override {
    tp_adns_set_time_limit(0);
    tp_adns_set_servers(nullptr);
  }
  // Ends a query that waits for its limit.
  void expire(query &q) {
    // One millisecond past the limit, 5001 ms in all, so the query is overdue whenever it was
    // started.
    advance(k_limit_ms + 1);
    ASSERT_TRUE(pump_until([&] { return q.done(); }));
  }
  // GoogleTest builds a new fixture for each test, so query counts start from zero.
  fake_dns::server dns;
};

uint16_t be16(const std::vector<uint8_t> &b, size_t at) { return (uint16_t)((b[at] << 8) | b[at + 1]); }

TEST_F(AdnsTest, QueryDatagramIsTheA_WithRecursionAndEdnsPayload) {
  fake_dns::answer silent;
  silent.how = fake_dns::fault::silent;
  dns.set("a.b.c", silent);
  query q;
  ASSERT_EQ(q.start("a.b.c"), 0);
  ASSERT_TRUE(pump_until([&] { return dns.query_count() == 1; }));
  std::vector<uint8_t> b = dns.queries()[0].bytes;
  const std::vector<uint8_t> tail = {
      0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // rd; 1 question; 1 additional
      1,    'a',  1,    'b',  1,    'c',  0,    0x00, 0x01, 0x00, 0x01,  // a.b.c A IN
      0x00, 0x00, 0x29, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};   // OPT, class 2048
  // 2 id bytes, 10 more header bytes, 11 for the question and 11 for the OPT record make 34. The
  // id varies, so the comparison below starts at byte 2.
  ASSERT_EQ(b.size(), 34u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 2, b.end()), tail);
  EXPECT_EQ(q.calls, 0);
  expire(q);
  EXPECT_EQ(q.n, 0);
}

TEST_F(AdnsTest, QueryIdsAreNotARunningSequence) {
  fake_dns::answer silent;
  silent.how = fake_dns::fault::silent;
  dns.set("ids.test", silent);
  // Sized up front: growing the vector later would move queries whose addresses the library
  // already holds.
  std::vector<query> qs(100);
  for (auto &q : qs) {
    q.destroy_in_cb = false;
    ASSERT_EQ(q.start("ids.test"), 0);
  }
  ASSERT_TRUE(pump_until([&] { return dns.query_count() == 100; }));
  std::vector<uint16_t> ids;
  for (const auto &d : dns.queries()) ids.push_back(be16(d.bytes, 0));
  int steps_of_one = 0;
  // The cast keeps the difference in 16 bits, so a step from 65535 to 0 also counts as one.
  for (size_t i = 1; i < ids.size(); ++i) steps_of_one += (uint16_t)(ids[i] - ids[i - 1]) == 1;
  // A counter would give 99 steps of one; a few are tolerated because independent ids can be
  // neighbours by chance.
  EXPECT_LT(steps_of_one, 5);
  EXPECT_GT(std::set<uint16_t>(ids.begin(), ids.end()).size(), 90u);
  for (auto &q : qs) EXPECT_EQ(tphnd_destroy(q.hnd), 0);
}

struct answer_case {
  const char *what;
  const char *domain;
  fake_dns::answer answer;
  std::vector<std::string> want;
};

TEST_F(AdnsTest, AnswersAreReadFromTheRecordsOfTheNameAndItsAlias) {
  fake_dns::answer plain;
  plain.a = {"192.0.2.1"};
  fake_dns::answer chain;
  chain.cname = {{"www.chain.test", "edge.chain.test"}, {"edge.chain.test", "node.cdn.test"}};
  chain.a = {"192.0.2.7", "192.0.2.8"};
  // evil.test is not part of the alias chain, so its address must not appear in the result.
  chain.unrelated_a = {{"evil.test", "203.0.113.66"}};
  fake_dns::answer twelve;
  for (int i = 1; i <= 12; ++i) twelve.a.push_back("198.51.100." + std::to_string(i));
  std::vector<std::string> first10(twelve.a.begin(), twelve.a.begin() + 10);
  fake_dns::answer nx;
  nx.rcode = 3;

  const answer_case cases[] = {
      {"plain A", "plain.test", plain, {"192.0.2.1"}},
      {"CNAME chain, unrelated A ignored", "www.chain.test", chain, {"192.0.2.7", "192.0.2.8"}},
      {"12 A records give 10", "twelve.test", twelve, first10},
      {"NXDOMAIN gives none", "nx.test", nx, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    dns.set(c.domain, c.answer);
    query q;
    ASSERT_EQ(q.start(c.domain), 0);
    ASSERT_TRUE(pump_until([&] { return q.done(); }));
    EXPECT_EQ(q.calls, 1);
    EXPECT_EQ(q.ips, c.want);
    EXPECT_EQ(q.n, (int)c.want.size());
  }
  int n = 0;
  // The cache must hold the same cut-off list: index 4 is the fifth address, in network byte order
  // as inet_addr gives it. The name without addresses leaves no entry, and n goes from 10 back to
  // 0.
  const uint32_t *cached = adc_pull_cache("twelve.test", &n);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(n, ADC_MAX_IPS);
  EXPECT_EQ(cached[4], inet_addr("198.51.100.5"));
  EXPECT_EQ(adc_pull_cache("nx.test", &n), nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(AdnsTest, IgnoredAnswersLeaveTheQueryToItsLimit) {
  struct ignored_case {
    const char *what;
    fake_dns::fault how;
    int rcode;
    bool stale_entry;  // an expired cache entry of the name exists
  };
  const ignored_case cases[] = {
      {"rcode 2, no entry", fake_dns::fault::none, 2, false},
      {"rcode 2, expired entry", fake_dns::fault::none, 2, true},
      {"wrong id", fake_dns::fault::wrong_id, 0, false},
      {"wrong source port", fake_dns::fault::wrong_port, 0, false},
  };
  int k = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case keeps one case's cache entry and query count out of the next.
    std::string name = "ignored" + std::to_string(k++) + ".test";
    if (c.stale_entry) {
      uint32_t old = inet_addr("192.0.2.99");
      ASSERT_EQ(adc_push_cache(name.c_str(), &old, 1, 1), 0);
      // Two seconds outlast the entry's lifetime of 1, so it is expired but can still serve as a
      // last resort.
      advance(2000);
    }
    fake_dns::answer a;
    a.a = {"192.0.2.50"};
    a.rcode = c.rcode;
    a.how = c.how;
    dns.set(name, a);
    query q;
    ASSERT_EQ(q.start(name), 0);
    ASSERT_TRUE(pump_until([&] { return dns.query_count(name) == 1; }));
    pump(3);  // the answer has arrived and been looked at
    EXPECT_EQ(q.calls, 0);
    expire(q);
    EXPECT_EQ(q.calls, 1);
    EXPECT_EQ(q.ips, c.stale_entry ? std::vector<std::string>{"192.0.2.99"} : std::vector<std::string>{});
  }
}

TEST_F(AdnsTest, JunkDoesNotKeepAQueryAlive) {
  fake_dns::answer silent;
  silent.how = fake_dns::fault::silent;
  dns.set("junk.test", silent);
  tp_adns_set_time_limit(300);
  query q;
  ASSERT_EQ(q.start("junk.test"), 0);
  // The query has to arrive first, since the junk goes to the last sender.
  ASSERT_TRUE(pump_until([&] { return dns.query_count() == 1; }));
  // Junk every 50 ms of loop time; a limit restarted by each datagram would
  // never end.
  for (int i = 0; i < 40 && !q.done(); ++i) {
    advance(50);
    ASSERT_TRUE(dns.send_junk_to_last_sender());
    tp_update(0);
  }
  EXPECT_EQ(q.calls, 1);
  EXPECT_EQ(q.n, 0);
}

TEST_F(AdnsTest, LiteralsAndCacheHitsAnswerWithoutADatagram) {
  struct literal_case {
    const char *domain;
    std::string ip;
    uint32_t v6;
  };
  const literal_case literals[] = {{"1.2.3.4", "1.2.3.4", 0}, {"::1", "::1", 1}};
  for (const auto &c : literals) {
    SCOPED_TRACE(c.domain);
    query q;
    ASSERT_EQ(q.start(c.domain), 0);
    ASSERT_TRUE(pump_until([&] { return q.done(); }));
    EXPECT_EQ(q.ips, std::vector<std::string>{c.ip});
    EXPECT_EQ(q.v6, std::vector<uint32_t>{c.v6});
  }
  EXPECT_EQ(dns.query_count(), 0u);

  fake_dns::answer a;
  a.a = {"192.0.2.30"};
  dns.set("cached.test", a);
  query first;
  ASSERT_EQ(first.start("cached.test"), 0);
  ASSERT_TRUE(pump_until([&] { return first.done(); }));
  EXPECT_EQ(dns.query_count(), 1u);

  query hit;
  ASSERT_EQ(hit.start("cached.test"), 0);
  ASSERT_TRUE(pump_until([&] { return hit.done(); }));
  EXPECT_EQ(hit.ips, std::vector<std::string>{"192.0.2.30"});
  EXPECT_EQ(dns.query_count(), 1u);

  // One second more than twelve hours, after which the cached address must no longer be used and a
  // second datagram goes out.
  advance(43201ull * 1000);
  query after;
  ASSERT_EQ(after.start("cached.test"), 0);
  ASSERT_TRUE(pump_until([&] { return after.done(); }));
  EXPECT_EQ(dns.query_count(), 2u);
  EXPECT_EQ(after.ips, std::vector<std::string>{"192.0.2.30"});
}

TEST_F(AdnsTest, UnreachableResolversFallBackToTheSystemResolver) {
  // No route leads there inside the test's namespace, so every send fails.
  ASSERT_EQ(tp_adns_set_servers("10.255.255.1,10.255.255.2:5353"), 0);
  query q;
  ASSERT_EQ(q.start("localhost"), 0);
  ASSERT_TRUE(pump_until([&] { return q.done(); }));
  EXPECT_EQ(q.ips, std::vector<std::string>{"127.0.0.1"});
  // The fake resolver was replaced in the server list, so the answer cannot have come from it.
  EXPECT_EQ(dns.query_count(), 0u);
}

TEST_F(AdnsTest, DestroyBeforeTheCallbackMeansNoCallback) {
  fake_dns::answer a;
  a.a = {"192.0.2.40"};
  dns.set("gone.test", a);
  // Covers both routes: a literal that needs no datagram and a name that is sent to the resolver.
  for (const char *domain : {"1.2.3.4", "gone.test"}) {
    SCOPED_TRACE(domain);
    query q;
    ASSERT_EQ(q.start(domain), 0);
    ASSERT_EQ(tphnd_destroy(q.hnd), 0);
    pump(2);
    // Passing the limit as well shows that neither an answer nor the timeout reaches a destroyed
    // query.
    advance(k_limit_ms + 1);
    pump(2);
    EXPECT_EQ(q.calls, 0);
  }
}

TEST_F(AdnsTest, LongNamesAreRefusedOrKeptApart) {
  std::string l63(63, 'x');
  // Each label keeps to DNS's 63 characters, so only the total length, one above the 253 allowed
  // in text form, can be the reason for refusal.
  std::string d254 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y');  // 254 characters
  ASSERT_EQ(d254.size(), 254u);
  query q;
  EXPECT_EQ(q.start(d254), TP_ERR_PARAM);
  EXPECT_EQ(dns.query_count(), 0u);

  // Two 130-character names that share their first 120 characters.
  std::string common = std::string(60, 'c') + "." + std::string(59, 'd');  // 120
  // The names differ only in their last three characters, so a cache key or comparison cut short
  // would give one name the other's address.
  std::string n1 = common + ".eeeee.one";
  std::string n2 = common + ".eeeee.two";
  ASSERT_EQ(n1.size(), 130u);
  fake_dns::answer a1, a2;
  a1.a = {"192.0.2.1"};
  a2.a = {"192.0.2.2"};
  dns.set(n1, a1);
  dns.set(n2, a2);
  for (int round = 0; round < 2; ++round) {  // from the resolvers, then from the cache
    query q1, q2;
    ASSERT_EQ(q1.start(n1), 0);
    ASSERT_TRUE(pump_until([&] { return q1.done(); }));
    ASSERT_EQ(q2.start(n2), 0);
    ASSERT_TRUE(pump_until([&] { return q2.done(); }));
    EXPECT_EQ(q1.ips, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(q2.ips, std::vector<std::string>{"192.0.2.2"});
  }
  // One datagram per name: the second round added none, so its distinct answers came from the
  // cache.
  EXPECT_EQ(dns.query_count(), 2u);
}

TEST_F(AdnsTest, MissingParametersAreRefused) {
  EXPECT_EQ(tp_adns_query(nullptr), TP_ERR_PARAM);
  tp_adns_params_t p{};
  p.cb = query::cb;
  EXPECT_EQ(tp_adns_query(&p), TP_ERR_PARAM);
  p.domain = "x.test";
  p.cb = nullptr;
  EXPECT_EQ(tp_adns_query(&p), TP_ERR_PARAM);
  // A refused query must not leave a handle behind that a caller might try to destroy.
  EXPECT_EQ(p.hnd, nullptr);
  EXPECT_EQ(tp_adns_set_servers("not-an-ip"), TP_ERR_PARAM);
  EXPECT_EQ(tp_adns_set_servers("127.0.0.1:0"), TP_ERR_PARAM);
  uint32_t ip = 1;
  EXPECT_EQ(adc_push_cache(nullptr, &ip, 1, 10), TP_ERR_PARAM);
  EXPECT_EQ(adc_push_cache("x.test", &ip, 0, 10), TP_ERR_PARAM);
}

}  // namespace
