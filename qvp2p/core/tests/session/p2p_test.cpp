// What the transport hands to a session (one table of deliveries), and the
// service callbacks under the rate limiter (one table on the fake clock).
#include <numeric>

#include "qvp_meta.h"

#include "session_test_util.h"

namespace {

using stest::hooks;

// Each test starts with one connected session "P" and calls the session's entry points directly
// with its context, playing the transport or the service manager. Results are read from three
// places: the user hooks, the counters and sink of the fake service manager, and the context's
// funnel. The context pointer is fetched once and stays readable after a destroy, as long as no
// reap follows.
class p2p : public stest::fixture {
 protected:
  void SetUp() override {
    stest::fixture::SetUp();
    ASSERT_EQ(0, stest::connect("P", &h_));
    c_ = ctx("P");
  }
  // A member and not a local of SetUp, because connect is given its address and the session calls
  // it during the test.
  hooks h_;
  coctx_t *c_ = nullptr;
};

// Pieces of distinct bytes, as the transport's ring areas.
struct delivery {
  // Owns the bytes that iov points to, so a delivery must not be copied: the copy's iov would
  // still point into the original.
  std::vector<std::string> pieces;
  std::vector<struct iovec> iov;
  int total = 0;
  explicit delivery(const std::vector<int> &sizes) {
    char fill = 'a';
    // Each piece gets the next letter, so sizes 100 and 200 give 100 times 'a' and then 200 times
    // 'b', and a swapped or lost piece shows in the joined text.
    for (int n : sizes) pieces.emplace_back((size_t)n, fill++);
    // A second pass, after all pieces exist: a growing vector moves its strings, and a short
    // string keeps its bytes inside the object, so pointers taken earlier could go stale.
    for (auto &p : pieces) iov.push_back({p.data(), p.size()}), total += (int)p.size();
  }
  std::string joined() const { return std::accumulate(pieces.begin(), pieces.end(), std::string()); }
};

TEST_F(p2p, DeliveriesTable) {
  // Stands for the total in the result column. A real result is not negative, so the value cannot
  // be mistaken for an expected one.
  enum { none = -1000 };
  struct row {
    const char *what;
    int kind, method;
    std::vector<int> sizes;
    // A forced value replaces the sink's answer: 7 makes the delivery return 7, and -1, a full
    // sink, makes it return 0, so that nothing counts as consumed.
    int writev_ret;        // INT_MIN: the sink takes all
    // A dropped message still returns its total: 16384 bytes give no recv call, yet all are
    // consumed. The longest message delivered is 16383 bytes, here 11 x 1376 + 1247.
    int result;            // none: the total
    int recv_calls;
    int opens, closes;
    // Bytes stored by the fake sink; it stores none when its answer is forced, hence 0 in the row
    // that takes 7.
    size_t sunk;
  } rows[] = {
      {"user, 1 piece", MCHAN_DIRECT, 0, {50}, INT_MIN, none, 1, 0, 0, 0},
      {"user, 3 pieces of 100", MCHAN_DIRECT, 0, {100, 100, 100}, INT_MIN, none, 1, 0, 0, 0},
      {"user, 16383 in 12 pieces", MCHAN_DIRECT, 0, {1376, 1376, 1376, 1376, 1376, 1376, 1376, 1376, 1376, 1376, 1376, 1247},
       INT_MIN, none, 1, 0, 0, 0},
      {"user, 16384 dropped", MCHAN_DIRECT, 0, {8192, 8192}, INT_MIN, none, 0, 0, 0, 0},
      {"user, 20000 dropped", MCHAN_DIRECT, 0, {10000, 6000, 4000}, INT_MIN, none, 0, 0, 0, 0},
      {"svb data taken", MCHAN_SVB, SVBMethodData, {700, 300}, INT_MIN, none, 0, 0, 0, 1000},
      {"svb data, sink takes part", MCHAN_SVB, SVBMethodData, {700, 300}, 7, 7, 0, 0, 0, 0},
      {"svb data, sink full", MCHAN_SVB, SVBMethodData, {700}, -1, 0, 0, 0, 0, 0},
      {"svb open", MCHAN_SVB, SVBMethodOpen, {4}, INT_MIN, 0, 0, 1, 0, 0},
      {"svb close", MCHAN_SVB, SVBMethodClose, {}, INT_MIN, 0, 0, 0, 1, 0},
      {"svb unknown method", MCHAN_SVB, 3, {30}, INT_MIN, none, 0, 0, 0, 0},
      {"kind init", MCHAN_INIT, 0, {30}, INT_MIN, none, 0, 0, 0, 0},
      {"kind 5", 5, 0, {30}, INT_MIN, none, 0, 0, 0, 0},
      {"kind 7", 7, 2, {30}, INT_MIN, none, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // All rows run on one context and one fake, so what the previous row left is cleared before
    // the delivery.
    svmfake::g.sink.clear();
    svmfake::g.opens = svmfake::g.closes = 0;
    svmfake::g.writev_ret = r.writev_ret;
    h_.recv_n = 0;
    h_.last_recv.clear();
    delivery d(r.sizes);
    mchan_t mc{};
    mc.flags = MCHAN_FLAGS(r.kind, r.method);
    int got = qvp_on_recv_msg_from_p2p(c_, &mc, d.iov.data(), (int)d.iov.size(), d.total);
    EXPECT_EQ(r.result == none ? d.total : r.result, got);
    EXPECT_EQ(r.recv_calls, h_.recv_n);
    if (r.recv_calls) {
      // However many pieces came in, the user gets one call with the bytes joined in order.
      EXPECT_EQ(d.joined(), h_.last_recv);
    }
    EXPECT_EQ(r.opens, svmfake::g.opens);
    EXPECT_EQ(r.closes, svmfake::g.closes);
    EXPECT_EQ(r.sunk, svmfake::g.sink.size());
  }
  EXPECT_NE(std::string::npos, log().find("user msg of 20000 bytes dropped"));
}

// A framed SetPeerVariable split over two pieces: joined, decoded, applied
// through the handler registered with this context; afterwards the shared
// table no longer names the context.
TEST_F(p2p, MetaSetPeerVariable) {
  struct row {
    const char *what;
    int32_t type;
    int64_t iv;
    int32_t limit;  // after the delivery, starting from 777
  } rows[] = {
      {"type 1, 100 KiB/s", 1, 102400, 102400},
      {"type 1, negative: unlimited", 1, -5, 0},
      {"type 1, 2^40: capped", 1, int64_t(1) << 40, 2147483647},
      {"type 2: ignored", 2, 5000, 777},
  };
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_META, 0);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // A start value that no row sends, so an ignored frame, which leaves 777, can be told from an
    // applied one.
    qvp_funnel_update(&c_->funnel, 777);
    uint8_t *frame = nullptr;
    int len = 0;
    ASSERT_EQ(0, qvp_meta_pack_SetPeerVariable(1, r.type, r.iv, &frame, &len));
    // The cut after 9 bytes leaves neither piece with a whole frame, so decoding works only if the
    // pieces are joined first.
    std::vector<struct iovec> iov = {{frame, 9}, {frame + 9, (size_t)len - 9}};
    EXPECT_EQ(len, qvp_on_recv_msg_from_p2p(c_, &mc, iov.data(), 2, len));
    EXPECT_EQ(r.limit, c_->funnel.limit);
    // The same frame read on another connection reaches no session.
    qvp_funnel_update(&c_->funnel, 999);
    int left = -1;
    // The frame itself is valid and is read to its end, so 0 comes back and nothing is left over;
    // with no connection to match, the limit stays at 999.
    EXPECT_EQ(0, pbp_unpack_buf(nullptr, frame, len, &left));
    EXPECT_EQ(0, left);
    EXPECT_EQ(999, c_->funnel.limit);
    // The packer allocates the frame and the caller frees it, here after both reads are done with
    // it.
    free(frame);
  }
  EXPECT_NE(std::string::npos, log().find("recv SetPeerVariable: {rid:1, type:1, iv:102400"));
}

TEST_F(p2p, DeadContextConsumesEverything) {
  // No reap follows in this test, so c_ can still be passed in and inspected, as happens when the
  // transport delivers before the next pass.
  EXPECT_EQ(0, stest::destroy("P"));
  ASSERT_TRUE(c_->dead);
  for (int kind : {MCHAN_DIRECT, MCHAN_SVB, MCHAN_META}) {
    SCOPED_TRACE(kind);
    delivery d({100, 200});
    mchan_t mc{};
    // The method matters for the service kind: on a live context an open returns 0 and is counted,
    // here it returns the full 300 and is not.
    mc.flags = MCHAN_FLAGS(kind, SVBMethodOpen);
    EXPECT_EQ(300, qvp_on_recv_msg_from_p2p(c_, &mc, d.iov.data(), 2, 300));
  }
  EXPECT_EQ(0, h_.recv_n);
  EXPECT_EQ(0, svmfake::g.opens);
  // A limit frame is consumed without reaching the context.
  qvp_funnel_update(&c_->funnel, 777);
  uint8_t *frame = nullptr;
  int len = 0;
  ASSERT_EQ(0, qvp_meta_pack_SetPeerVariable(1, 1, 5000, &frame, &len));
  struct iovec one = {frame, (size_t)len};
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_META, 0);
  EXPECT_EQ(len, qvp_on_recv_msg_from_p2p(c_, &mc, &one, 1, len));
  // On a live context this frame would have set the limit to 5000.
  EXPECT_EQ(777, c_->funnel.limit);
  free(frame);
}

// ---- service callbacks ----

struct pause_rec {
  void *sock;
  int ms;
};
// Globals, because the pause hooks are plain function pointers and cannot carry a capture.
std::vector<pause_rec> s_read_pauses, s_write_pauses;
int rec_read(void *sock, int ms) { return s_read_pauses.push_back({sock, ms}), 0; }
int rec_write(void *sock, int ms) { return s_write_pauses.push_back({sock, ms}), 0; }

TEST_F(p2p, ServiceCallbacksTable) {
  // The hooks are global to the process, so the old ones are put back at the end. The checks in
  // between are EXPECTs, which do not return early and so cannot skip that step.
  qvp_sock_pause_fn old_read = qvp_sock_read_pause, old_write = qvp_sock_write_pause;
  qvp_sock_read_pause = rec_read;
  qvp_sock_write_pause = rec_write;
  int sock = 0;
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
  mc.chid = 3;
  mc.chseq = 1;
  tmfake::mgr *m = tmfake::of("P");
  struct row {
    const char *what;
    std::function<void()> arrange;
    bool canwrite;
    int result;
    // Expected pauses in ms, in call order; an empty list means that the callback must not pause
    // the socket. A -1 among the read pauses is replaced by est.
    std::vector<int> read_pauses, write_pauses;
  };
  auto bare_block = [&] {
    // Created once and kept by the later rows. It lets the callback get past the ready check while
    // the transport still takes no input.
    if (!c_->kcp) c_->kcp = ikcp_create(7, 128, c_, nullptr, 0, 16);  // no agreed tunnel: -401
    m->ready = 1;
  };
  int32_t est = 0;
  std::vector<row> rows = {
      {"not ready", [&] { m->ready = 0; }, false, IKCP_ERR_NOT_READY, {100}, {}},
      {"100 KiB/s from empty: the bucket's wait",
       [&] {
         bare_block();
         // The bucket starts empty after an update, so a read of 1400 bytes waits 1400 x 1000 /
         // 102400 + 1 = 14 ms. This is a normal wait, so the result is 0 and not an error.
         qvp_funnel_update(&c_->funnel, 102400);
       },
       false, 0, {14}, {}},
      {"transport input full",
       [&] {
         bare_block();
         qvp_funnel_update(&c_->funnel, 0);
         // Taken while the row is arranged, because the estimate depends on the limit just set;
         // the time is the one for 8 reads of 1400 bytes, 11200 in all.
         est = qvp_funnel_leak_estimate(&c_->funnel, 8 * 1400);
       },
       false, IKCP_ERR_AGAIN, {-1}, {}},
      {"canwrite with nothing held", [&] { bare_block(); }, true, IKCP_ERR_AGAIN, {}, {0}},
      {"dead context", [&] { c_->dead = 1; }, false, IKCP_ERR_NOT_READY, {}, {}},
      {"dead context, canwrite", [&] { c_->dead = 1; }, true, IKCP_ERR_NOT_READY, {}, {}},
  };
  for (row &r : rows) {
    SCOPED_TRACE(r.what);
    s_read_pauses.clear();
    s_write_pauses.clear();
    r.arrange();
    int got = r.canwrite ? qvp_msg_sv_canwrite_cb("P", &sock, nullptr, &mc, c_)
                         : qvp_msg_sv_canread_cb("P", &sock, nullptr, &mc, c_);
    EXPECT_EQ(r.result, got);
    std::vector<int> rp, wp;
    for (auto &p : s_read_pauses) {
      rp.push_back(p.ms);
      // The pause has to reach the very socket the callback was called with.
      EXPECT_EQ((void *)&sock, p.sock);
    }
    for (auto &p : s_write_pauses) wp.push_back(p.ms);
    for (int &v : r.read_pauses)
      if (v == -1) v = est;
    EXPECT_EQ(r.read_pauses, rp);
    EXPECT_EQ(r.write_pauses, wp);
    // Undoes what the dead rows set by hand, so that the next row and the teardown see a live
    // context.
    c_->dead = 0;
  }
  EXPECT_NE(std::string::npos, log().find("remote:P allow_read:0 < mtu:1400, need pause 14ms, chan:3:1"));
  EXPECT_NE(std::string::npos, log().find("remote:P kcp not ready"));
  EXPECT_NE(std::string::npos, log().find("remote:P kcp.obuf empty, chan:3:1"));
  // Here null stands where the other two callbacks were given c_, and the answer is the same as
  // for a dead context.
  EXPECT_EQ(IKCP_ERR_NOT_READY, qvp_msg_sv_action_cb("P", &sock, nullptr, &mc, nullptr, nullptr, 0));
  qvp_sock_read_pause = old_read;
  qvp_sock_write_pause = old_write;
}

}  // namespace
