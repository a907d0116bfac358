// Forged data segments in a protected session. Someone on the path who knows
// the session's conv writes data segments with the next sequence numbers
// ahead of the genuine ones (random payloads, or payloads with a well-formed
// AES-GCM tail so that the tag check itself is what refuses them). Each must
// take no place in the receive order: the receiver gets exactly the genuine
// stream, counts every forged message it dropped, and on UDP never
// acknowledges a forged number (the genuine segment of that number, lost on
// its first way, must still be sent again).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_env.h"
#include "ikcp_fmt.h"
#include "ikcp_internal.h"
#include "kbuf.h"
#include "kbuf_internal.h"
#include "two_ends.h"

using kcpharness::aes_cfg;
using kcpharness::tunnel_cfg;
using kcpharness::two_ends;
using bytes = std::vector<uint8_t>;

namespace {

const aes_cfg kEcb{16, 1, 0, 0, 0, "ecb128"};
const aes_cfg kGcm{16, 2, 12, 0, 16, "gcm128"};

enum forge_kind {
  FORGE_RANDOM,   // random bytes
  FORGE_GCM_TAIL, // a channel header or not, random ciphertext, tag 16, no aad, iv 12: the tag check decides
  FORGE_ECB_PAD,  // random blocks whose padding fails under every reading
};

enum link_kind {
  LINK_TCP,        // whole segments written, reads cut anywhere
  LINK_UDP,        // in order, nothing lost
  LINK_UDP_DROPS,  // the genuine segment behind a forged one is lost on its first way, plus 2% loss and reordering
};

struct forge_case {
  const char *name;
  link_kind link;
  aes_cfg aes;
  forge_kind forge;
  bool exact;  // every forged segment reaches the receiver as a new one: the drop count is exact
};

constexpr int kForgeBudget = 150;  // forged segments per run

// Writes forged segments into the caller-to-callee path of one tunnel kind.
class forger {
 public:
  forger(two_ends &h, int kind, const forge_case &c, uint64_t seed) : h_(h), kind_(kind), c_(c), rng_(seed) {}

  int injected = 0;
  int genuine_dropped = 0;

  void tap(int from, int kind, const struct iovec *iov, int cnt) {
    if (from != 0 || kind != kind_) return;
    bytes b;
    for (int i = 0; i < cnt; ++i) {
      const uint8_t *p = static_cast<const uint8_t *>(iov[i].iov_base);
      b.insert(b.end(), p, p + iov[i].iov_len);
    }
    bool udp = c_.link != LINK_TCP;
    if (!udp) {
      // Every write so far was taken whole, so this one starts at a segment.
      ASSERT_EQ(h_.stream(0, kind_)->written, stream_expected_) << "a write was taken in part";
      stream_expected_ += b.size();
    }
    kcpseg_t first{};
    if (!first_push(b, &first)) return;
    bool fresh = !seen_any_ || ikcp_detail::seq_diff(first.sn, max_sn_) > 0;
    if (!fresh) return;  // a retransmission
    seen_any_ = true;
    max_sn_ = first.sn;
    if (injected >= kForgeBudget || rng_.below(4) != 0) return;
    // Only numbers the sender has given out: a forged number it never uses
    // would wait for a genuine segment that never comes.
    uint32_t left = h_.caller().kcp->kbuf->snd_nxt - first.sn;
    int n = 1 + (int)rng_.below(3);
    if ((uint32_t)n > left) n = (int)left;
    for (int i = 0; i < n && injected < kForgeBudget; ++i) {
      uint32_t sn = first.sn + (uint32_t)i;
      // Each number is forged once: a second forgery of a number whose first
      // one still waits for its turn is a plain repeat.
      if (forged_any_ && ikcp_detail::seq_diff(sn, max_forged_) <= 0) continue;
      forged_any_ = true;
      max_forged_ = sn;
      bytes seg = forged_segment(first, sn);
      if (udp) {
        h_.dgram(0, kind_)->send(seg.data(), seg.size());
      } else {
        struct iovec v = {seg.data(), seg.size()};
        ASSERT_EQ(h_.stream(0, kind_)->write(&v, 1), (int)seg.size());
        stream_expected_ += seg.size();
      }
      ++injected;
    }
    if (c_.link == LINK_UDP_DROPS) drop_next_ = true;
  }

  bool drop(int from, int kind) {
    if (from != 0 || kind != kind_ || !drop_next_) return false;
    drop_next_ = false;
    ++genuine_dropped;
    return true;
  }

 private:
  static bool first_push(const bytes &b, kcpseg_t *out) {
    size_t p = 0;
    while (p + IKCP_HEAD_LEN <= b.size()) {
      kcpseg_t s{};
      decode_seg_head(b.data() + p, &s);
      if (s.cmd == IKCP_CMD_PUSH) {
        *out = s;
        return true;
      }
      p += IKCP_HEAD_LEN + s.len;
    }
    return false;
  }

  bytes random_bytes(size_t n) {
    bytes v(n);
    for (auto &x : v) x = (uint8_t)rng_.next();
    return v;
  }

  bytes gcm_payload() {
    bytes p;
    if (rng_.below(2)) {
      // Read as the first segment of a message, its body is what is checked.
      mchan_t mc{};
      mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
      mc.chid = (uint8_t)(1 + rng_.below(2));
      uint8_t head[16];
      int hl = mchan_encode_head(head, &mc);
      p.assign(head, head + hl);
    }
    bytes c = random_bytes(1 + rng_.below(1200));
    p.insert(p.end(), c.begin(), c.end());
    bytes tag = random_bytes(16);
    p.insert(p.end(), tag.begin(), tag.end());
    p.push_back(16);  // tag length
    p.push_back(0);   // no aad
    bytes iv = random_bytes(12);
    p.insert(p.end(), iv.begin(), iv.end());
    p.push_back(12);  // iv length
    return p;
  }

  // Whether the receiver's own decryption refuses `p` under both readings.
  bool ecb_refuses(const bytes &p) {
    ikcp_t *rx = h_.callee().kcp;
    kbuf_t *kb = rx->kbuf;
    kb->dec_quiet = 1;
    bool refused = true;
    bytes copy = p;
    refused = refused && _ikcp_decode_handler(rx, copy.data(), (int)copy.size()) < 0;
    int hl = mchan_head_len(p[0]);
    if (hl > 0 && hl != 255 && hl < (int)p.size()) {
      copy = p;
      refused = refused && _ikcp_decode_handler(rx, copy.data() + hl, (int)copy.size() - hl) < 0;
    }
    kb->dec_quiet = 0;
    return refused;
  }

  bytes forged_segment(const kcpseg_t &genuine, uint32_t sn) {
    bytes payload;
    switch (c_.forge) {
      case FORGE_RANDOM:
        payload = random_bytes(40 + rng_.below(IKCP_MSS - 40 + 1));
        break;
      case FORGE_GCM_TAIL:
        payload = gcm_payload();
        break;
      case FORGE_ECB_PAD:
        do payload = random_bytes(16 * (3 + rng_.below(80)) + rng_.below(16));
        while (!ecb_refuses(payload));
        break;
    }
    kcpseg_t s{};
    s.conv = genuine.conv;
    s.cmd = IKCP_CMD_PUSH;
    s.frg = (uint8_t)rng_.below(3);
    s.wnd = (uint16_t)rng_.next();
    s.ts = genuine.ts;  // a time the receiver takes as current
    s.sn = sn;
    s.una = (uint32_t)rng_.next();
    s.len = (uint32_t)payload.size();
    bytes out(IKCP_HEAD_LEN);
    encode_seg_head(out.data(), &s);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  two_ends &h_;
  int kind_;
  forge_case c_;
  kcpfake::rng rng_;
  bool seen_any_ = false;
  uint32_t max_sn_ = 0;
  uint64_t stream_expected_ = 0;
  bool drop_next_ = false;
  bool forged_any_ = false;
  uint32_t max_forged_ = 0;
};

tunnel_cfg link_cfg(link_kind k) {
  tunnel_cfg c;
  if (k == LINK_TCP) {
    c.udp = false;
    c.stream.write_min = c.stream.write_max = SIZE_MAX;
    c.stream.read_min = 1;
    c.stream.read_max = 3000;
    return c;
  }
  c.udp = true;
  c.dgram.delay_ms = 5;
  if (k == LINK_UDP_DROPS) {
    c.dgram.loss_pct = 2;
    c.dgram.reorder_depth = 4;
    c.dgram.jitter_ms = 3;
  }
  return c;
}

void PrintTo(const forge_case &c, std::ostream *os) { *os << c.name; }

class Forged : public ::testing::TestWithParam<forge_case> {};

TEST_P(Forged, GenuineStreamArrivesWholeAndEveryForgedSegmentIsDropped) {
  const forge_case &c = GetParam();
  uint64_t seed = kcpfake::test_seed(0xF0263 + (uint64_t)c.link * 7 + (uint64_t)c.forge);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  kcpfake::fclock::set(1000000);
  two_ends h(seed, 128, c.aes);
  ASSERT_NE(h.caller().kcp, nullptr);
  int kind = c.link == LINK_TCP ? TUNNEL_LAN : TUNNEL_NPTU;
  h.configure(kind, link_cfg(c.link));
  forger f(h, kind, c, seed ^ 0x5eed);
  h.write_tap = [&](int from, int k, const struct iovec *iov, int cnt) { f.tap(from, k, iov, cnt); };
  h.drop_filter = [&](int from, int k, const uint8_t *, size_t) { return f.drop(from, k); };
  for (uint8_t ch = 1; ch <= 2; ++ch) h.add_channel(0, ch, 400000 + ch * 97);
  for (int m = 0; m < 6; ++m) h.queue_message(0, MCHAN_DIRECT, (uint32_t)(1 + (m * 2711) % 9000));
  h.connect(kind);

  bool done = h.run_until([&] { return h.traffic_done() || !h.errors().empty(); }, 600000);
  ASSERT_EQ(h.errors(), "") << "the sinks check every byte against its source";
  ASSERT_TRUE(done) << "stalled: sent " << f.injected << " forged, " << f.genuine_dropped << " genuine lost";
  std::string why;
  EXPECT_TRUE(h.run_until([&] { return h.quiet(&why); }, 60000)) << why;

  kbuf_t *rx = h.callee().kcp->kbuf;
  ASSERT_GT(f.injected, 20);
  if (c.link == LINK_UDP_DROPS) {
    EXPECT_GT(f.genuine_dropped, 10);
  }
  if (c.exact) {
    EXPECT_EQ(rx->dec_drops, (uint32_t)f.injected);
  } else {
    EXPECT_GT(rx->dec_drops, 0u);
    EXPECT_LE(rx->dec_drops, (uint32_t)f.injected);
  }
  EXPECT_EQ(h.callee().broken_closes, 0) << "no channel is closed for a forged segment";
  EXPECT_EQ(h.ended_tunnels, 0);
  std::printf("%s: %d forged, %u dropped, %d genuine lost\n", c.name, f.injected, rx->dec_drops, f.genuine_dropped);
}

const forge_case kCases[] = {
    {"tcp_gcm_random", LINK_TCP, kGcm, FORGE_RANDOM, true},
    {"tcp_gcm_tail", LINK_TCP, kGcm, FORGE_GCM_TAIL, true},
    {"tcp_ecb_badpad", LINK_TCP, kEcb, FORGE_ECB_PAD, true},
    {"udp_gcm_random", LINK_UDP, kGcm, FORGE_RANDOM, true},
    {"udp_gcm_tail", LINK_UDP, kGcm, FORGE_GCM_TAIL, true},
    {"udp_ecb_badpad", LINK_UDP, kEcb, FORGE_ECB_PAD, true},
    {"udp_drops_gcm_tail", LINK_UDP_DROPS, kGcm, FORGE_GCM_TAIL, false},
    {"udp_drops_gcm_random", LINK_UDP_DROPS, kGcm, FORGE_RANDOM, false},
    {"udp_drops_ecb_badpad", LINK_UDP_DROPS, kEcb, FORGE_ECB_PAD, false},
};

INSTANTIATE_TEST_SUITE_P(Table, Forged, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- body-less forgeries -------------------------------------------------------
//
// A message with no body (a service channel's open or close) carries nothing to
// verify, so a forged one with the right conv takes its number. Its genuine
// segment, arriving later with a body that verifies, gives it away: a forgery
// still held gives that segment its place (nothing lost, one drop counted); one
// already given to the reader breaks the stream, which the session must report
// instead of going on without the genuine bytes. A genuine body-less message
// that arrives twice raises no alarm.
//
// The test holds back the caller's writes to the callee at a chosen segment,
// injects the forged close, and releases the genuine writes once the callee has
// taken the forgery, so every row plays the same order on every run.

enum bodyless_plan {
  BL_HELD,       // the forged number waits behind a gap when its genuine segment arrives
  BL_DELIVERED,  // the forged number is the next one and reaches the reader first
  BL_REPEATED,   // no forgery: every genuine body-less segment arrives twice
};

struct bodyless_case {
  const char *name;
  bool tcp;
  bodyless_plan plan;
};

void PrintTo(const bodyless_case &c, std::ostream *os) { *os << c.name; }

struct seg_view {
  kcpseg_t head;
  size_t off;  // of the header in the write
};

std::vector<seg_view> segments_of(const bytes &b) {
  std::vector<seg_view> v;
  size_t p = 0;
  while (p + IKCP_HEAD_LEN <= b.size()) {
    seg_view s{};
    decode_seg_head(b.data() + p, &s.head);
    if (p + IKCP_HEAD_LEN + s.head.len > b.size()) break;
    s.off = p;
    v.push_back(s);
    p += IKCP_HEAD_LEN + s.head.len;
  }
  return v;
}

bool is_bodyless_svb(const bytes &b, const seg_view &s) {
  if (s.head.cmd != IKCP_CMD_PUSH || s.head.len == 0) return false;
  uint8_t flags = b[s.off + IKCP_HEAD_LEN];
  int m = MCHAN_METHOD(flags);
  return MCHAN_KIND(flags) == MCHAN_SVB && (m == SVBMethodOpen || m == SVBMethodClose) &&
         (int)s.head.len == mchan_head_len(flags);
}

class bodyless_driver {
 public:
  bodyless_driver(two_ends &h, int kind, const bodyless_case &c) : h_(h), kind_(kind), c_(c) {}

  bool triggered = false;
  uint32_t forged_sn = 0;
  int copies = 0;  // genuine body-less segments sent twice

  void tap(int from, int kind, const struct iovec *iov, int cnt) {
    if (from != 0 || kind != kind_ || triggered || c_.plan == BL_REPEATED) return;
    bytes b;
    for (int i = 0; i < cnt; ++i) {
      const uint8_t *p = static_cast<const uint8_t *>(iov[i].iov_base);
      b.insert(b.end(), p, p + iov[i].iov_len);
    }
    std::vector<seg_view> data;
    for (const auto &s : segments_of(b))
      if (s.head.cmd == IKCP_CMD_PUSH) data.push_back(s);
    if (data.empty()) return;
    bool fresh = !seen_any_ || ikcp_detail::seq_diff(data.back().head.sn, max_sn_) > 0;
    bool prev_ends = !seen_any_ || last_frg_ == 0;
    if (fresh) {
      seen_any_ = true;
      max_sn_ = data.back().head.sn;
    }
    // Past the channels' opens, at a number that begins a message (the
    // segment before it ends one), so that the forged close is read as a
    // message of its own.
    bool warm = ikcp_detail::seq_diff(data.front().head.sn, 4) >= 0;
    if (fresh && warm) {
      if (c_.plan == BL_DELIVERED && prev_ends) {
        forge(data.front().head, data.front().head.sn);
      } else if (c_.plan == BL_HELD && data.back().head.frg == 0 && (!c_.tcp || data.size() <= 4)) {
        // The number after this message: the forgery waits for this write,
        // which is held back. On TCP the write is short, so that the callee
        // reads it and the next segment together once both are released.
        forge(data.back().head, data.back().head.sn + 1);
      }
    }
    if (fresh) last_frg_ = data.back().head.frg;
  }

  // Seen after the tap, before the link: whether the harness drops the write.
  bool drop(int from, int kind, const uint8_t *p, size_t n) {
    if (from != 0 || kind != kind_) return false;
    bytes b(p, p + n);
    if (c_.plan == BL_REPEATED) {
      // The write goes out, then a copy of each body-less segment in it.
      send(b);
      for (const auto &s : segments_of(b)) {
        if (!is_bodyless_svb(b, s)) continue;
        send(bytes(b.begin() + (long)s.off, b.begin() + (long)(s.off + IKCP_HEAD_LEN + s.head.len)));
        ++copies;
      }
      return true;
    }
    if (!holding_) return false;
    held_.push_back(b);
    return true;
  }

  // Whether the callee has taken the forgery as the plan wants it.
  bool forgery_taken() {
    kbuf_t *rx = h_.callee().kcp->kbuf;
    if (c_.plan == BL_DELIVERED) return ikcp_detail::seq_diff(rx->rcv_nxt, forged_sn) > 0;
    kcpseg_t *r = KCPBufSegBySn(rx, forged_sn, 0);
    return ikcp_detail::seg_waiting(r) && r->sn == forged_sn && r->len == forged_len_ && r->state == KSEG_RCVBUF;
  }

  // Sends the held writes in order; on UDP the forged number's genuine
  // segment overtakes the one before it, which keeps the forgery waiting.
  void release() {
    holding_ = false;
    std::vector<bytes> late;
    for (auto &b : held_) {
      auto segs = segments_of(b);
      bool before = !c_.tcp && c_.plan == BL_HELD && segs.size() == 1 &&
                    segs[0].head.cmd == IKCP_CMD_PUSH && segs[0].head.sn == forged_sn - 1;
      if (before)
        late.push_back(b);
      else
        send(b);
    }
    for (auto &b : late) send(b);
    held_.clear();
  }

 private:
  void send(bytes b) {
    if (c_.tcp) {
      struct iovec v = {b.data(), b.size()};
      ASSERT_EQ(h_.stream(0, kind_)->write(&v, 1), (int)b.size());
    } else {
      ASSERT_EQ(h_.dgram(0, kind_)->send(b.data(), b.size()), (int)b.size());
    }
  }

  // A close of the caller's first channel at `sn`, its header fields those
  // of the genuine segment beside it.
  void forge(const kcpseg_t &genuine, uint32_t sn) {
    mchan_t mc = h_.caller().sources[0].mc;
    mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodClose);
    mc.err = 0;
    uint8_t head[16];
    int hl = mchan_encode_head(head, &mc);
    kcpseg_t s = genuine;
    s.frg = 0;
    s.sn = sn;
    s.len = (uint32_t)hl;
    bytes out(IKCP_HEAD_LEN);
    encode_seg_head(out.data(), &s);
    out.insert(out.end(), head, head + hl);
    send(out);
    forged_len_ = (uint32_t)hl;
    forged_sn = sn;
    triggered = true;
    holding_ = true;
  }

  two_ends &h_;
  int kind_;
  bodyless_case c_;
  bool seen_any_ = false;
  uint32_t max_sn_ = 0;
  uint8_t last_frg_ = 0;
  bool holding_ = false;
  std::vector<bytes> held_;
  uint32_t forged_len_ = 0;
};

class ForgedBodyless : public ::testing::TestWithParam<bodyless_case> {};

TEST_P(ForgedBodyless, HeldForgeryGivesWayDeliveredOneFailsTheSession) {
  const bodyless_case &c = GetParam();
  uint64_t seed = kcpfake::test_seed(0xB0D1E55 + (uint64_t)c.tcp * 3 + (uint64_t)c.plan);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  kcpfake::fclock::set(1000000);
  two_ends h(seed, 128, kGcm);
  ASSERT_NE(h.caller().kcp, nullptr);
  int kind = c.tcp ? TUNNEL_LAN : TUNNEL_NPTU;
  tunnel_cfg cfg = link_cfg(c.tcp ? LINK_TCP : LINK_UDP);
  // Each read takes all that is there and fits: the segments of one write
  // are parsed together.
  cfg.stream.read_min = cfg.stream.read_max = SIZE_MAX;
  h.configure(kind, cfg);
  bodyless_driver d(h, kind, c);
  h.write_tap = [&](int from, int k, const struct iovec *iov, int cnt) { d.tap(from, k, iov, cnt); };
  h.drop_filter = [&](int from, int k, const uint8_t *p, size_t n) { return d.drop(from, k, p, n); };
  for (uint8_t ch = 1; ch <= 2; ++ch) h.add_channel(0, ch, 300000 + ch * 97);
  h.connect(kind);

  kbuf_t *rx = h.callee().kcp->kbuf;
  if (c.plan != BL_REPEATED) {
    ASSERT_TRUE(h.run_until([&] { return d.triggered; }, 60000)) << "no place for the forgery";
    ASSERT_TRUE(h.run_until([&] { return d.forgery_taken(); }, 5000)) << "forged sn " << d.forged_sn;
    d.release();
  }

  if (c.plan == BL_DELIVERED) {
    uint64_t got = h.callee().svc->sink(h.caller().sources[0].mc.chid).received();
    ASSERT_TRUE(h.run_until([&] { return rx->stream_broken && h.ended_tunnels > 0; }, 60000))
        << "the genuine segment of sn " << d.forged_sn << " went unnoticed";
    // The stream is never offered again, nor read.
    EXPECT_EQ(ikcp_p2sv_dispatch(h.callee().kcp), IKCP_ERR_READ);
    EXPECT_EQ(ikcp_read_tm(h.callee().kcp, kind, nullptr), IKCP_ERR_READ);
    h.run_until([] { return false; }, 5000);
    EXPECT_FALSE(h.traffic_done());
    EXPECT_EQ(h.callee().svc->sink(h.caller().sources[0].mc.chid).received(), got)
        << "nothing after the forged close reaches its channel";
    EXPECT_GE(h.callee().broken_closes, 1) << "the channels still open end with an error";
    return;
  }

  bool done = h.run_until([&] { return h.traffic_done() || !h.errors().empty(); }, 600000);
  ASSERT_EQ(h.errors(), "") << "the sinks check every byte against its source";
  ASSERT_TRUE(done);
  std::string why;
  EXPECT_TRUE(h.run_until([&] { return h.quiet(&why); }, 60000)) << why;
  EXPECT_EQ(rx->stream_broken, 0);
  EXPECT_EQ(h.ended_tunnels, 0);
  EXPECT_EQ(h.callee().broken_closes, 0);
  EXPECT_EQ(rx->dec_drops, c.plan == BL_HELD ? 1u : 0u);
  if (c.plan == BL_REPEATED) {
    EXPECT_GE(d.copies, 4) << "two opens and two closes, each sent twice";
  }
}

const bodyless_case kBodylessCases[] = {
    {"tcp_held", true, BL_HELD},
    {"tcp_delivered", true, BL_DELIVERED},
    {"tcp_genuine_repeated", true, BL_REPEATED},
    {"udp_held", false, BL_HELD},
    {"udp_delivered", false, BL_DELIVERED},
    {"udp_genuine_repeated", false, BL_REPEATED},
};

INSTANTIATE_TEST_SUITE_P(Table, ForgedBodyless, ::testing::ValuesIn(kBodylessCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
