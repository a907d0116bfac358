// The pump of the two-endpoint harness.
#include "two_ends.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger.h"
#include "tp_log.h"

#include "ikcp_env.h"
#include "ikcp_fmt.h"
#include "kbuf.h"

namespace kcpharness {

namespace {

// Used twice: how long a tunnel must be silent before it is probed, and the divisor that turns the
// clock into the probe's value byte.
constexpr uint64_t kProbeEveryMs = 2000;
constexpr int kMaxReadsPerPass = 64;
// One allowance for all sources of an end in one push_services call, not one per source. Once it
// is spent, later sources can still be opened, but their data waits for the next step.
constexpr int kMaxPushesPerPass = 64;
constexpr int kQvpErrSvcBroken = -257;

struct registry_entry {
  kcpfake::fake_session *sess;
  two_ends *h;
  int index;
};
// The protocol's handlers are plain functions that get only a session pointer, so this table leads
// from that pointer back to the harness and end it belongs to. Several harnesses can be registered
// at once.
std::vector<registry_entry> &registry() {
  static std::vector<registry_entry> r;
  return r;
}
// The result points into the vector, so it must not be kept across the creation or destruction of
// a harness, which adds or erases entries.
registry_entry *lookup(void *coctx) {
  for (auto &e : registry())
    if (e.sess == coctx) return &e;
  return nullptr;
}

// Counts a close that carries the broken-service code before handing it on, so the fake service
// still sees every message of a known session. A session not in the registry gets 0 and nothing is
// delivered.
int deliver(void *coctx, const mchan_t *mc, const struct iovec *iov, int cnt, int len) {
  registry_entry *re = lookup(coctx);
  if (!re) return 0;
  end_point &e = re->h->end(re->index);
  if (MCHAN_KIND(mc->flags) == MCHAN_SVB && MCHAN_METHOD(mc->flags) == SVBMethodClose &&
      (int32_t)mc->err == kQvpErrSvcBroken)
    e.broken_closes++;
  return e.svc->deliver(mc, iov, cnt, len);
}

// Answers a probe by sending both of its payload bytes back: the first as the tunnel kind, the
// second as the value. A segment with fewer than two bytes is ignored, since both are read.
int urgent(ikcp_t *kcp, kcpseg_t *seg, void *coctx) {
  registry_entry *re = lookup(coctx);
  if (!re || seg->len < 2 || !seg->data) return 0;
  if (seg->cmd == IKCP_CMD_DETECT_REQ) {
    re->h->end(re->index).detect_answers++;
    ikcp_send_detect_pkg(kcp, seg->data[0], IKCP_CMD_DETECT_RESP, seg->data[1]);
  }
  return 0;
}

size_t iov_total(const struct iovec *iov, int cnt) {
  size_t t = 0;
  for (int i = 0; i < cnt; ++i) t += iov[i].iov_len;
  return t;
}

std::vector<uint8_t> gather(const struct iovec *iov, int cnt) {
  std::vector<uint8_t> v;
  for (int i = 0; i < cnt; ++i) {
    const uint8_t *b = static_cast<const uint8_t *>(iov[i].iov_base);
    v.insert(v.end(), b, b + iov[i].iov_len);
  }
  return v;
}

// A tunnel handle over the fake links that lets the test see and drop what
// is written. Short writes (a switch or detect segment written directly) go
// whole, as a real handle's output buffer takes them.
class tap_endpoint : public kcpfake::endpoint {
 public:
  tap_endpoint(two_ends *h, int from, int kind, kcpfake::dgram_link *dout, kcpfake::dgram_link *din,
               kcpfake::stream_link *sout, kcpfake::stream_link *sin, kcpfake::stream_params sp)
      : h_(h), from_(from), kind_(kind), dout_(dout), din_(din), sout_(sout), sin_(sin), sp_(sp) {}

  // The order matters. The tap runs first, so whatever it puts on the link goes ahead of this
  // write. The filter comes next, and a dropped write still reports its full length, so the sender
  // takes it as sent and the loss shows only at the other end.
  int writev(const struct iovec *iov, int cnt) override {
    if (h_->write_tap) h_->write_tap(from_, kind_, iov, cnt);
    size_t total = iov_total(iov, cnt);
    if (h_->drop_filter) {
      std::vector<uint8_t> b = gather(iov, cnt);
      if (h_->drop_filter(from_, kind_, b.data(), b.size())) return (int)total;
    }
    if (dout_) return dout_->send(iov, cnt);
    if (total <= 64) {
      // The limits are lifted for this one write and then put back from sp_, which is why
      // set_budget must record new limits as well as apply them.
      sout_->set_write_budget(SIZE_MAX, SIZE_MAX);
      int r = sout_->write(iov, cnt);
      sout_->set_write_budget(sp_.write_min, sp_.write_max);
      return r;
    }
    return sout_->write(iov, cnt);
  }
  // Each tunnel has either datagram links or stream links, so a null din_ means that sin_ is set.
  int readv(struct iovec *iov, int cnt) override { return din_ ? din_->recv(iov, cnt) : sin_->read(iov, cnt); }
  void set_budget(size_t lo, size_t hi) {
    sp_.write_min = lo;
    sp_.write_max = hi;
    if (sout_) sout_->set_write_budget(lo, hi);
  }
  bool readable() const { return din_ ? din_->has_ready() : sin_->buffered() > 0; }

 private:
  two_ends *h_;
  int from_, kind_;
  kcpfake::dgram_link *dout_, *din_;
  kcpfake::stream_link *sout_, *sin_;
  kcpfake::stream_params sp_;
};

}  // namespace

two_ends::two_ends(uint64_t seed, int wnd, const aes_cfg &aes) : seed_(seed), rng_(seed) {
  if (const char *lv = std::getenv("QVP2P_KCP_LOGLEV")) {
    // The static makes the log open once per process, however many harnesses are built.
    static bool opened = logger_init(std::atoi(lv), 1 << 30, 0, "/tmp/qvp2p_kcp_harness.log") == 0;
    (void)opened;
    loglev = std::atoi(lv);
  }
  // These handlers are global to the process, so each harness installs the same ones and the
  // registry tells the sessions apart.
  g_p2sv_handler = deliver;
  g_kcp_canwrite = nullptr;
  uint8_t key[32];
  // Key, conv and later the link seeds all come from rng_ in a fixed order. An added or moved draw
  // changes every run that a given seed reproduces.
  for (auto &b : key) b = (uint8_t)rng_.next();
  uint32_t conv = (uint32_t)rng_.next();
  for (int i = 0; i < 2; ++i) {
    end_point &e = ends_[i];
    e.role = i;
    e.sess.role = i;
    e.sess.peer_id = i == 0 ? "caller" : "callee";
    // Both ends get the same service seed, so a sink can work out the bytes that the other end's
    // source produces.
    e.svc = std::make_unique<kcpfake::fake_services>(seed + 17);
    e.sess.services = e.svc.get();
    // The entry holds the addresses of this harness and its session, so the object must stay where
    // it is until the destructor removes the entry.
    registry().push_back({&e.sess, this, i});
    e.kcp = ikcp_create(conv, wnd, e.sess.coctx(), aes.klen ? key : nullptr, aes.klen, 16);
    if (e.kcp) {
      ikcp_set_urgent(e.kcp, urgent);
      // Called only when the mode differs from 1 with a key or 0 without one. A 16-byte key with
      // mode 1 skips it; the same key with mode 2 sets the iv, aad and tag lengths.
      if (aes.mode != (aes.klen ? 1 : 0)) ikcp_set_aes_auth(e.kcp, aes.mode, aes.iv, aes.aad, aes.tag);
    }
  }
}

two_ends::~two_ends() {
  for (auto &e : ends_) {
    // Released while still registered, so a callback made during the release can find its harness.
    ikcp_release(e.kcp);
    auto &r = registry();
    r.erase(std::remove_if(r.begin(), r.end(), [&](const registry_entry &x) { return x.sess == &e.sess; }), r.end());
  }
}

void two_ends::connect(int kind) {
  if (up_[kind]) return;
  const tunnel_cfg &c = cfg_[kind];
  for (int from = 0; from < 2; ++from) {
    // Replaced links and handles are kept, not destroyed, because handles hold raw pointers to
    // links and the sessions were given raw pointers to handles.
    if (dgrams_[kind][from]) old_dgrams_.push_back(std::move(dgrams_[kind][from]));
    if (streams_[kind][from]) old_streams_.push_back(std::move(streams_[kind][from]));
    if (handles_[kind][from]) old_handles_.push_back(std::move(handles_[kind][from]));
  }
  // Both directions need their links before any handle is made: each handle writes to its own link
  // and reads from the peer's.
  for (int from = 0; from < 2; ++from) {
    if (c.udp)
      dgrams_[kind][from] = std::make_unique<kcpfake::dgram_link>(rng_.next(), c.dgram);
    else
      streams_[kind][from] = std::make_unique<kcpfake::stream_link>(rng_.next(), c.stream);
  }
  for (int from = 0; from < 2; ++from) {
    int to = 1 - from;
    handles_[kind][from] = std::make_unique<tap_endpoint>(
        this, from, kind, dgrams_[kind][from].get(), dgrams_[kind][to].get(), streams_[kind][from].get(),
        streams_[kind][to].get(), c.stream);
    ends_[from].sess.handles[kind] = handles_[kind][from].get();
    ends_[from].sess.resume_writes(handles_[kind][from].get());
    // Silence is counted from the connect, so a new tunnel is not probed at once.
    ends_[from].last_read[kind] = ends_[from].last_probe[kind] = kcpfake::fclock::now();
  }
  up_[kind] = true;
  ikcp_tunnel_connected(ends_[1].kcp, kind);
  ikcp_tunnel_connected(ends_[0].kcp, kind);
}

void two_ends::disconnect(int kind) {
  if (!up_[kind]) return;
  // Cleared first, so a nested call for the same tunnel returns at the check above.
  up_[kind] = false;
  for (int from = 0; from < 2; ++from) {
    if (dgrams_[kind][from]) dgrams_[kind][from]->close();
    if (streams_[kind][from]) streams_[kind][from]->cut_at(0);
    ends_[from].sess.handles[kind] = nullptr;
  }
  ikcp_tunnel_disconnect(ends_[0].kcp, kind);
  ikcp_tunnel_disconnect(ends_[1].kcp, kind);
}

// Ends the tunnel at both ends after a fatal read or write result. A direct disconnect does not
// raise the count.
void two_ends::end_tunnel(int kind) {
  ++ended_tunnels;
  if (std::getenv("QVP2P_KCP_VERBOSE"))
    std::fprintf(stderr, "tunnel %d ended at %llu\n", kind, (unsigned long long)kcpfake::fclock::now());
  disconnect(kind);
}

void two_ends::set_write_budget(int from, int kind, size_t lo, size_t hi) {
  // The stored limits serve both directions at the next connect, while the live handle changes
  // only for `from`.
  cfg_[kind].stream.write_min = lo;
  cfg_[kind].stream.write_max = hi;
  if (handles_[kind][from]) static_cast<tap_endpoint *>(handles_[kind][from].get())->set_budget(lo, hi);
}

void two_ends::add_channel(int from, uint8_t chan, uint64_t bytes) {
  end_point &e = ends_[from];
  end_point::source s{};
  // Channels of the two directions must not share a number at one sink.
  uint32_t id = (uint32_t)chan + (from == 0 ? 0 : 128);
  s.src = &e.svc->add_source(id, bytes);
  s.src->set_budget(1, 20000);
  s.mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
  // The id must fit in 8 bits: from the callee, channel 1 becomes 129 and channel 127 becomes 255,
  // the last that fits.
  s.mc.chid = (uint8_t)id;
  s.mc.chseq = 1;
  s.mc.host = 0x0100007f;
  s.mc.port = (uint16_t)(0x1f90 + chan);
  e.sources.push_back(s);
  // The receiving side's sink checks against the same seed and channel.
  ends_[1 - from].svc->sink(id);
}

void two_ends::queue_message(int from, int kind, uint32_t len) {
  end_point &e = ends_[from];
  // Only kind, index and length are queued; the body is generated when it is sent. The length is
  // also recorded now, for traffic_done to compare with what arrived.
  e.outbox.push_back(out_msg{kind, e.msgs_sent[kind & 3]++, len});
  e.sent_lengths[kind & 3].push_back(len);
}

void two_ends::push_services(end_point &e) {
  int pushes = 0;
  for (auto &s : e.sources) {
    if (s.closed) continue;
    if (!s.opened) {
      mchan_t open = s.mc;
      open.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodOpen);
      open.rule = 1;
      // A refused open leaves `opened` false, so the next step tries again. The return also holds
      // back later sources and the outbox.
      if (ikcp_sv2p_msg(e.kcp, &open, nullptr, nullptr, 0) < 0) return;
      s.opened = true;
    }
    while (pushes++ < kMaxPushesPerPass) {
      int r = ikcp_sv2p_msg(e.kcp, &s.mc, s.src, nullptr, 0);
      // Here this result means the source has no more bytes, so the close follows. If the close is
      // refused, `closed` stays false and the next pass comes back to this point.
      if (r == IKCP_ERR_READ) {
        mchan_t close = s.mc;
        close.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodClose);
        close.err = 0;
        if (ikcp_sv2p_msg(e.kcp, &close, nullptr, nullptr, 0) >= 0) s.closed = true;
        break;
      }
      if (r <= 0) return;
    }
  }
  while (!e.outbox.empty()) {
    const out_msg &m = e.outbox.front();
    std::vector<uint8_t> body(m.len);
    for (uint32_t i = 0; i < m.len; ++i) body[i] = kcpfake::message_byte(e.svc->seed(), m.kind, m.index, i);
    mchan_t mc{};
    mc.flags = MCHAN_FLAGS(m.kind, 0);
    int r = ikcp_sv2p_msg(e.kcp, &mc, nullptr, body.data(), (int)m.len);
    // A refused message stays at the front, which keeps the order. Its body is rebuilt from the
    // same kind and index next time, so the bytes are the same.
    if (r < 0) break;
    e.outbox.pop_front();
  }
}

// Runs the caller and then the callee at one clock value: read, write and probe each tunnel, then
// push new data and dispatch what arrived. Time moves only at the end.
void two_ends::step(uint64_t tick_ms) {
  uint64_t now = kcpfake::fclock::now();
  for (int i = 0; i < 2; ++i) {
    end_point &e = ends_[i];
    for (int kind = 0; kind < IKCP_TUNNEL_NUM; ++kind) {
      if (!up_[kind]) continue;
      auto *h = static_cast<tap_endpoint *>(handles_[kind][i].get());
      for (int n = 0; n < kMaxReadsPerPass && up_[kind] && h->readable(); ++n) {
        int r = ikcp_read_tm(e.kcp, kind, h);
        // Only these two results end the tunnel; any other result of zero or below just stops
        // reading for this step.
        if (r == IKCP_ERR_READ || r == IKCP_ERR_TIMEOUT) {
          end_tunnel(kind);
          break;
        }
        if (r > 0) e.last_read[kind] = now;
        if (r <= 0) break;
      }
      if (!up_[kind]) continue;
      if (e.sess.write_followed(h)) {
        int r = ikcp_write_tm(e.kcp, kind);
        if (r == IKCP_ERR_READ) {
          end_tunnel(kind);
          continue;
        }
      }
      // Both waits must have passed, so a tunnel silent since 1000000 is probed at 1002000 at the
      // earliest and again from 1004000. The value sent at 1002000 is 501 & 0xff = 245.
      if (now - e.last_read[kind] >= kProbeEveryMs && now - e.last_probe[kind] >= kProbeEveryMs) {
        e.last_probe[kind] = now;
        ikcp_send_detect_pkg(e.kcp, kind, IKCP_CMD_DETECT_REQ, (int)(now / kProbeEveryMs) & 0xff);
      }
    }
    push_services(e);
    ikcp_p2sv_dispatch(e.kcp);
  }
  kcpfake::fclock::advance(tick_ms);
}

bool two_ends::run_until(const std::function<bool()> &pred, uint64_t limit_ms) {
  uint64_t end = kcpfake::fclock::now() + limit_ms;
  while (kcpfake::fclock::now() < end) {
    if (pred()) return true;
    step();
  }
  // Tested once more after the deadline, so a condition met by the last step still counts.
  return pred();
}

bool two_ends::traffic_done() {
  for (int i = 0; i < 2; ++i) {
    end_point &e = ends_[i];
    end_point &o = ends_[1 - i];
    if (!e.outbox.empty()) return false;
    for (auto &s : e.sources) {
      if (!s.closed) return false;
      auto &sink = o.svc->sink(s.src->chan());
      // All bytes the source has handed out must have arrived, and the close as well; matching
      // counts alone are not enough.
      if (sink.received() != s.src->pos() || sink.closes == 0) return false;
    }
    // Every message whole, with its own boundaries.
    for (int k = 1; k < 4; ++k)
      if (e.msgs_sent[k] && o.svc->messages(k).lengths() != e.sent_lengths[k]) return false;
  }
  return true;
}

bool two_ends::quiet(std::string *why) {
  for (int i = 0; i < 2; ++i) {
    const kbuf_t *kb = ends_[i].kcp->kbuf;
    const char *what = nullptr;
    if (kb->cmdqlen != 128) what = "cmdqlen";
    else if (kb->que || kb->buf) what = "que/buf";
    else if (kb->wqlen || kb->sqlen) what = "wqlen/sqlen";
    else if (kb->aqlen) what = "aqlen";
    else if (kb->sndbuf_ring->dlen) what = "send ring";
    // Looked at only if nothing was found above, so `why` names the first thing left over, the
    // caller's before the callee's.
    for (int k = 0; k < IKCP_TUNNEL_NUM && !what; ++k)
      if (kb->rings[k]->dlen) what = "receive ring";
    if (what) {
      if (why) *why = std::string(i == 0 ? "caller " : "callee ") + what + " " + kbuf_string(kb, IKCP_SNDBUF_ID);
      return false;
    }
  }
  return true;
}

// An empty string means neither end has an error. The caller's error hides one at the callee.
std::string two_ends::errors() {
  for (int i = 0; i < 2; ++i) {
    std::string e = ends_[i].svc->first_error();
    if (!e.empty()) return std::string(i == 0 ? "caller: " : "callee: ") + e;
  }
  return {};
}

}  // namespace kcpharness
