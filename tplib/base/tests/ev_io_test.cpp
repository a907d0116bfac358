// Descriptor records of the event loop on real sockets. Most cases run on a
// fake clock whose wait hook makes every pass poll without sleeping; readiness
// is made certain with poll(2) before the pass that expects it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ct_clock.h"
#include "ev_loop.h"
#include "plat.h"

namespace {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pair {
  unique_fd a, b;
};

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

Pair unix_pair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) ADD_FAILURE() << errno;
  return Pair{unique_fd(sv[0]), unique_fd(sv[1])};
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr *)&sa, &len);
  return ntohs(sa.sin_port);
}

// A connected TCP pair over loopback, both ends non-blocking.
Pair tcp_pair() {
  unique_fd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(0);
  EXPECT_EQ(bind(l.get(), (sockaddr *)&sa, sizeof sa), 0);
  EXPECT_EQ(listen(l.get(), 1), 0);
  sa = loopback(port_of(l.get()));
  unique_fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(c.get(), (sockaddr *)&sa, sizeof sa), 0);
  unique_fd s(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(s.get(), 0);
  set_nonblock(c.get());
  set_nonblock(s.get());
  return Pair{std::move(c), std::move(s)};
}

// Blocks until fd reports one of the events; the loop's pass then finds it.
void await(int fd, short events) {
  pollfd p{fd, events, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "fd " << fd << " never became ready";
}

void send_byte(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }

uint64_t g_mono = 0;
int g_step_ms = 10;
uint64_t fake_mono() { return g_mono; }
uint64_t fake_wall() { return 1'800'000'000'000ULL; }
int no_sleep_hook(evp_t *, int) {
  g_mono += (uint64_t)g_step_ms;
  return 0;
}

const char *event_name(uint32_t e) {
  switch (e) {
    case ET_TIMEOUT: return "TIMEOUT";
    case ET_WRITE: return "WRITE";
    case ET_READ: return "READ";
    case ET_ERROR: return "ERROR";
    default: return "?";
  }
}

class EvIo : public ::testing::Test {
 public:
  // A record with a name; every callback appends "<name>:<event>" to the log.
  struct Rec {
    EvIo *t;
    std::string name;
    et_t *et = nullptr;
    std::function<void(Rec &, uint32_t)> on_event;
  };

  void SetUp() override {
    use_fake_clock();
    ev = ev_new(0, g_cur_rel_time_ms);
    ASSERT_NE(ev, nullptr);
    recs.reserve(1024);  // callbacks hold pointers into it
  }

  void TearDown() override {
    for (Rec &r : recs)
      if (r.et) et_del(r.et);
    ev_del(ev);
    evp_set_wait_hook(nullptr);
    ct_set_clock_source(nullptr, nullptr);
    g_cur_rel_time_ms = 0;
    g_cur_abs_time_ms = 0;
  }

  void use_fake_clock() {
    g_mono = 7'000'000;
    g_step_ms = 10;
    g_cur_rel_time_ms = 0;
    g_cur_abs_time_ms = 0;
    ct_set_clock_source(fake_mono, fake_wall);
    evp_set_wait_hook(no_sleep_hook);
    ct_update_curtime();
    if (ev) ev->now_ms = g_cur_rel_time_ms;
  }

  void use_real_clock() {
    evp_set_wait_hook(nullptr);
    ct_set_clock_source(nullptr, nullptr);
    g_cur_rel_time_ms = 0;
    g_cur_abs_time_ms = 0;
    ct_update_curtime();
    ev->now_ms = g_cur_rel_time_ms;
  }

  Rec &watch(const std::string &name, int fd, uint32_t flags, int32_t ms,
             std::function<void(Rec &, uint32_t)> on_event = {}) {
    EXPECT_LT(recs.size(), recs.capacity());
    recs.push_back(Rec{this, name, nullptr, std::move(on_event)});
    Rec &r = recs.back();
    r.et = et_new(ev, fd, flags, ms, on_record, &r);
    return r;
  }

  void pass() {
    ct_update_curtime();
    ASSERT_EQ(ev_wait(ev, g_cur_rel_time_ms, 0), 10);
  }

  void forget(Rec &r) {
    et_del(r.et);
    r.et = nullptr;
  }

  int slots() const { return evp_slots_used(ev->poller); }

  static void on_record(et_t *et, int fd, void *ud, uint32_t event) {
    auto *r = static_cast<Rec *>(ud);
    EXPECT_EQ(et, r->et);
    EXPECT_EQ(fd, et->fd);
    r->t->log.push_back(r->name + ":" + event_name(event));
    if (r->on_event) r->on_event(*r, event);
  }

  using Log = std::vector<std::string>;
  ev_t *ev = nullptr;
  std::vector<Rec> recs;
  Log log;
};

struct PairKind {
  const char *name;
  Pair (*make)();
} const k_pair_kinds[] = {{"unix", unix_pair}, {"tcp", tcp_pair}};

TEST_F(EvIo, IdleTimeoutRepeatsAndReadinessPostponesIt) {
  g_step_ms = 100;
  Pair p = unix_pair();
  uint64_t t0 = ev->now_ms;
  std::vector<std::pair<std::string, uint64_t>> seen;
  Rec &r = watch("A", p.a.get(), ET_READ | ET_TIMEOUT, 500, [&](Rec &, uint32_t e) {
    seen.push_back({event_name(e), ev->now_ms - t0});
    char buf[16];
    if (e == ET_READ) {
      EXPECT_EQ(read(p.a.get(), buf, sizeof buf), 1);
    }
  });
  for (int i = 0; i < 12; ++i) pass();  // loop times 0 .. 1100
  send_byte(p.b.get());
  pass();  // the read arrives after this pass's wait, at 1300
  EXPECT_EQ(r.et->deadline_ms, ev->now_ms + 500);
  for (int i = 0; i < 11; ++i) pass();  // loop times 1300 .. 2300
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{
                      {"TIMEOUT", 500}, {"TIMEOUT", 1000}, {"READ", 1300}, {"TIMEOUT", 1800}, {"TIMEOUT", 2300}}));
  EXPECT_EQ(r.et->active, 1);
  EXPECT_EQ(slots(), 1);
}

TEST_F(EvIo, WriteBeforeRead) {
  for (const PairKind &k : k_pair_kinds) {
    SCOPED_TRACE(k.name);
    log.clear();
    Pair p = k.make();
    watch("A", p.a.get(), ET_READ | ET_WRITE, -1);
    send_byte(p.b.get());
    await(p.a.get(), POLLIN);
    pass();
    EXPECT_EQ(log, (Log{"A:WRITE", "A:READ"}));
    forget(recs.back());
  }
}

TEST_F(EvIo, DeletedByItsWriteCallbackGetsNoRead) {
  Pair p = unix_pair();
  watch("A", p.a.get(), ET_READ | ET_WRITE, -1, [](Rec &r, uint32_t) { r.t->forget(r); });
  send_byte(p.b.get());
  await(p.a.get(), POLLIN);
  pass();
  EXPECT_EQ(log, (Log{"A:WRITE"}));
  EXPECT_EQ(slots(), 0);
}

TEST_F(EvIo, EndOfFileArrivesAsRead) {
  for (const PairKind &k : k_pair_kinds) {
    SCOPED_TRACE(k.name);
    log.clear();
    Pair p = k.make();
    ssize_t got = -2;
    watch("A", p.a.get(), ET_READ, -1, [&](Rec &, uint32_t) {
      char buf[8];
      got = read(p.a.get(), buf, sizeof buf);
    });
    p.b.reset();
    await(p.a.get(), POLLIN | POLLRDHUP);
    pass();
    EXPECT_EQ(log, (Log{"A:READ"}));
    EXPECT_EQ(got, 0);
    forget(recs.back());
  }
}

TEST_F(EvIo, RefusedConnectGivesWriteThenRead) {
  // A bound port with no listener answers a SYN with a reset.
  unique_fd closed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = loopback(0);
  ASSERT_EQ(bind(closed.get(), (sockaddr *)&sa, sizeof sa), 0);
  sa = loopback(port_of(closed.get()));

  unique_fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(c.get(), (sockaddr *)&sa, sizeof sa), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  watch("C", c.get(), ET_READ | ET_WRITE, -1);
  await(c.get(), POLLOUT);
  pass();
  EXPECT_EQ(log, (Log{"C:WRITE", "C:READ"}));
  int err = 0;
  socklen_t len = sizeof err;
  ASSERT_EQ(getsockopt(c.get(), SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, ECONNREFUSED);
}

// Whichever of A and B runs first deletes the other and creates C. The deleted
// record's readiness of this pass must reach nobody: not the record, and not
// C through a recycled node.
TEST_F(EvIo, RecordDeletedDuringAPassGivesNothingToANewRecord) {
  Pair pa = unix_pair(), pb = unix_pair(), pc = unix_pair();
  Rec *first = nullptr;
  et_node_t *victim_node = nullptr;
  auto on_ready = [&](Rec &self, uint32_t) {
    if (first) return;
    first = &self;
    Rec &other = &self == &recs[0] ? recs[1] : recs[0];
    victim_node = other.et->node;
    forget(other);
    Rec &c = watch("C", pc.a.get(), ET_READ | ET_WRITE, -1);
    EXPECT_NE(c.et->node, victim_node);
  };
  watch("A", pa.a.get(), ET_READ, -1, on_ready);
  watch("B", pb.a.get(), ET_READ, -1, on_ready);
  send_byte(pa.b.get());
  send_byte(pb.b.get());
  await(pa.a.get(), POLLIN);
  await(pb.a.get(), POLLIN);
  pass();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(log, (Log{first->name + ":READ"}));

  // Once the pass has ended the node is free for the next record.
  Pair pd = unix_pair();
  EXPECT_EQ(watch("D", pd.a.get(), ET_READ, -1).et->node, victim_node);
  log.clear();
  pass();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Log{first->name + ":READ", "C:WRITE"}));
}

// A reset peer on a descriptor registered with no interest would be reported
// on every wait; with interest dropped to nothing the descriptor must leave
// the kernel's set, so the loop neither spins nor calls back.
TEST_F(EvIo, NoInterestAndAResetPeerNeitherSpinsNorCallsBack) {
  use_real_clock();
  Pair p = tcp_pair();
  Rec &r = watch("A", p.a.get(), ET_READ, -1);
  ASSERT_EQ(et_mod(r.et, ~(uint32_t)ET_READ), 0);
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(p.b.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  p.b.reset();  // sends a reset
  await(p.a.get(), POLLERR | POLLHUP);

  int ticks = 0;
  et_t *tick = etimer_create(ev, 0, 10, [](et_t *, int, void *ud, uint32_t) { ++*static_cast<int *>(ud); }, &ticks);
  uint64_t t0 = g_cur_rel_time_ms;
  int passes = 0;
  while (g_cur_rel_time_ms - t0 < 200) {
    pass();
    ++passes;
  }
  et_del(tick);
  EXPECT_TRUE(log.empty());
  EXPECT_LE(passes, 21);
  EXPECT_GT(ticks, 0);

  // Interest back: the reset is reported as readiness, and the read meets it.
  int read_errno = 0;
  r.on_event = [&](Rec &, uint32_t) {
    char buf[8];
    if (read(p.a.get(), buf, sizeof buf) < 0) read_errno = errno;
  };
  ASSERT_EQ(et_add(r.et, ET_READ), 0);
  pass();
  EXPECT_EQ(log, (Log{"A:READ"}));
  EXPECT_EQ(read_errno, ECONNRESET);
}

// Restarting an active record must keep its single slot; a second, stale slot
// would keep the node pointer after the record is gone and hand the old
// descriptor's readiness to whichever record gets the node next.
TEST_F(EvIo, RestartKeepsOneSlotAndModReachesTheRecord) {
  Pair p = unix_pair(), q = unix_pair();
  Rec &a = watch("A", p.a.get(), ET_READ | ET_WRITE, -1);
  ASSERT_EQ(slots(), 1);
  EXPECT_EQ(et_start(a.et, -1), 0);
  EXPECT_EQ(et_start(a.et, 200), 0);
  EXPECT_EQ(slots(), 1);

  ASSERT_EQ(et_mod(a.et, ~(uint32_t)ET_WRITE), 0);
  send_byte(p.b.get());
  await(p.a.get(), POLLIN);
  pass();
  EXPECT_EQ(log, (Log{"A:READ"}));

  et_node_t *node = a.et->node;
  forget(a);
  EXPECT_EQ(slots(), 0);
  Rec &b = watch("B", q.a.get(), ET_READ, -1);
  EXPECT_EQ(b.et->node, node);
  log.clear();
  pass();  // p.a is still readable, but nobody watches it
  EXPECT_TRUE(log.empty());
  send_byte(q.b.get());
  await(q.a.get(), POLLIN);
  pass();
  EXPECT_EQ(log, (Log{"B:READ"}));
}

TEST_F(EvIo, InterestChangesFollowAddAndMod) {
  Pair p = unix_pair();
  Rec &a = watch("A", p.a.get(), ET_READ, -1);
  send_byte(p.b.get());
  await(p.a.get(), POLLIN);
  struct Step {
    const char *what;
    std::function<void()> act;
    Log want;
  } steps[] = {
      {"read only", [] {}, {"A:READ"}},
      {"write added", [&] { EXPECT_EQ(et_add(a.et, ET_WRITE), 0); }, {"A:WRITE", "A:READ"}},
      {"read dropped", [&] { EXPECT_EQ(et_mod(a.et, ~(uint32_t)ET_READ), 0); }, {"A:WRITE"}},
      {"write dropped", [&] { EXPECT_EQ(et_mod(a.et, ~(uint32_t)ET_WRITE), 0); }, {}},
      {"read back", [&] { EXPECT_EQ(et_add(a.et, ET_READ), 0); }, {"A:READ"}},
      {"stopped", [&] { etimer_stop(a.et); }, {}},
      {"add on a stopped record does nothing", [&] { EXPECT_EQ(et_add(a.et, ET_WRITE), 0); }, {}},
      {"started again", [&] { EXPECT_EQ(et_start(a.et, -1), 0); }, {"A:READ"}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    log.clear();
    pass();
    EXPECT_EQ(log, s.want);
  }
  EXPECT_EQ(slots(), 1);
}

TEST_F(EvIo, OneShotRecordStopsBeforeItsCallback) {
  Pair p = unix_pair();
  int active_in_cb = -1;
  Rec &a = watch("A", p.a.get(), ET_READ | ET_ONESHOT, -1,
                 [&](Rec &r, uint32_t) { active_in_cb = r.et->active; });
  send_byte(p.b.get());
  await(p.a.get(), POLLIN);
  pass();
  pass();
  EXPECT_EQ(log, (Log{"A:READ"}));
  EXPECT_EQ(active_in_cb, 0);
  EXPECT_EQ(slots(), 0);
  EXPECT_EQ(et_start(a.et, -1), 0);
  pass();
  EXPECT_EQ(log, (Log{"A:READ", "A:READ"}));
}

TEST_F(EvIo, FiveHundredAndThirteenthDescriptorIsRefused) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = 4096;
    if (rl.rlim_max < rl.rlim_cur) rl.rlim_max = rl.rlim_cur;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0) << errno;
  }
  std::vector<Pair> pairs;
  for (int i = 0; i < 513; ++i) pairs.push_back(unix_pair());
  for (int i = 0; i < 512; ++i) ASSERT_NE(watch("R" + std::to_string(i), pairs[i].a.get(), ET_READ, -1).et, nullptr);
  EXPECT_EQ(slots(), 512);
  EXPECT_EQ(et_new(ev, pairs[512].a.get(), ET_READ, -1, nullptr, nullptr), nullptr);
  EXPECT_EQ(slots(), 512);
  EXPECT_EQ(et_new(ev, -1, ET_READ, -1, nullptr, nullptr), nullptr);

  // A slot freed is a slot to be had, and the refused descriptor got nothing.
  send_byte(pairs[512].b.get());
  forget(recs[100]);
  Rec &last = watch("last", pairs[512].a.get(), ET_READ, -1);
  ASSERT_NE(last.et, nullptr);
  await(pairs[512].a.get(), POLLIN);
  pass();
  EXPECT_EQ(log, (Log{"last:READ"}));
}

TEST_F(EvIo, ReadinessBeyondTheArrayWaitsForTheNextPass) {
  ev_del(ev);
  ev = ev_new(4, g_cur_rel_time_ms);
  std::vector<Pair> pairs;
  for (int i = 0; i < 6; ++i) {
    pairs.push_back(unix_pair());
    watch("R" + std::to_string(i), pairs[i].a.get(), ET_WRITE | ET_ONESHOT, -1);
    await(pairs[i].a.get(), POLLOUT);
  }
  pass();
  EXPECT_EQ(log.size(), 4u);
  pass();
  EXPECT_EQ(log.size(), 6u);
}

}  // namespace
