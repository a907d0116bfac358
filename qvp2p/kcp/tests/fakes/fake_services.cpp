// Fake services: seeded sources, checking sinks.
#include "fake_services.h"

#include <algorithm>
#include <cstdio>

namespace kcpfake {

namespace {
// Derives each test byte from a seed, a channel or message kind, and a position, so sinks can
// check arriving data without a copy of what was sent. A source writes stream bytes at its own
// position and the channel's sink recomputes them at its own, which works only while both hold the
// same seed and channel. fake_services owns both sides, hands them its one seed, and routes
// incoming messages to the right sink. A sink keeps its first mismatch as text, and first_error
// collects these.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Visits the first n bytes of the areas in order.
template <typename Fn>
void each_byte(const struct iovec *iov, int cnt, size_t n, Fn fn) {
  // Stops at n or at the end of the areas, whichever comes first; fn gets whole runs, not single
  // bytes.
  for (int i = 0; i < cnt && n > 0; ++i) {
    size_t l = std::min(n, iov[i].iov_len);
    fn(static_cast<const uint8_t *>(iov[i].iov_base), l);
    n -= l;
  }
}
}  // namespace

uint8_t stream_byte(uint64_t seed, uint32_t chan, uint64_t index) {
  // The channel starts at bit 48, so an index below 2^48 never disturbs it.
  return (uint8_t)mix(seed ^ mix(((uint64_t)chan << 48) ^ index ^ 0x57AEull));
}

uint8_t message_byte(uint64_t seed, int kind, uint64_t msg, uint32_t i) {
  // The byte number has the low 20 bits to itself, the message number starts above it and the kind
  // fills the top byte.
  return (uint8_t)mix(seed ^ mix(((uint64_t)(kind + 16) << 56) ^ (msg << 20) ^ i));
}

// ---- sources -------------------------------------------------------------------

int service_source::readv(const struct iovec *iov, int cnt) {
  // Tested before dry_, so a finished source reports its end even while dry.
  if (pos_ >= total_) return 0;
  if (dry_) return -1;
  size_t room = 0;
  for (int i = 0; i < cnt; ++i) room += iov[i].iov_len;
  uint64_t n = std::min<uint64_t>(room, total_ - pos_);
  if (budget_hi_ > 0) n = std::min<uint64_t>(n, rng_.range(budget_lo_, budget_hi_));
  // No room or a zero draw must give -1, since 0 would read as end of stream.
  if (n == 0) return -1;
  size_t left = (size_t)n;
  for (int i = 0; i < cnt && left > 0; ++i) {
    size_t l = std::min(left, iov[i].iov_len);
    uint8_t *d = static_cast<uint8_t *>(iov[i].iov_base);
    for (size_t k = 0; k < l; ++k) d[k] = stream_byte(seed_, chan_, pos_++);
    left -= l;
  }
  return (int)n;
}

// ---- pace ----------------------------------------------------------------------

size_t reader_pace::amount(size_t offered) {
  if (fclock::now() < paused_until_) return 0;
  size_t n = offered;
  // The per-call cap comes after the draw: 60 drawn with a cap of 7 gives 7.
  if (random_) n = (size_t)rng_.below(offered + 1);
  if (per_call_ > 0) n = std::min(n, per_call_);
  return n;
}

bool reader_pace::ready() {
  if (fclock::now() < paused_until_) return false;
  return !random_ || rng_.chance_pct(70);
}

// ---- sinks ---------------------------------------------------------------------

void stream_sink::check(const uint8_t *p, size_t n) {
  for (size_t k = 0; k < n; ++k, ++pos_) {
    uint8_t want = stream_byte(seed_, chan_, pos_);
    // The position moves on after a mismatch, so received() still counts every byte checked.
    if (p[k] != want && error_.empty()) {
      char b[128];
      std::snprintf(b, sizeof b, "channel %u byte %llu: got %02x want %02x", chan_, (unsigned long long)pos_, p[k],
                    want);
      error_ = b;
    }
  }
}

int stream_sink::take(const struct iovec *iov, int cnt, int len) {
  size_t n = pace.amount((size_t)len);
  each_byte(iov, cnt, n, [&](const uint8_t *p, size_t l) { check(p, l); });
  return (int)n;
}

void message_sink::check(const uint8_t *p, size_t n) {
  // The count of messages checked so far is the number of this one, so a refused message is
  // expected again under the same number.
  uint64_t msg = lengths_.size();
  for (size_t k = 0; k < n; ++k) {
    uint8_t want = message_byte(seed_, kind_, msg, (uint32_t)k);
    if (p[k] != want && error_.empty()) {
      char b[128];
      std::snprintf(b, sizeof b, "kind %d message %llu byte %zu: got %02x want %02x", kind_, (unsigned long long)msg,
                    k, p[k], want);
      error_ = b;
    }
  }
  lengths_.push_back((uint32_t)n);
}

int message_sink::take(const struct iovec *iov, int cnt, int len) {
  if (!pace.ready()) return 0;
  std::vector<uint8_t> all;
  all.reserve((size_t)len);
  each_byte(iov, cnt, (size_t)len, [&](const uint8_t *p, size_t l) { all.insert(all.end(), p, p + l); });
  if (all.size() != (size_t)len && error_.empty()) error_ = "message areas shorter than its length";
  check(all.data(), all.size());
  return len;
}

// ---- services ------------------------------------------------------------------

fake_services::~fake_services() {
  for (auto *s : sources_) delete s;
  for (auto *s : sinks_) delete s;
  for (auto *m : msg_) delete m;
}

service_source &fake_services::add_source(uint32_t chan, uint64_t total) {
  sources_.push_back(new service_source(seed_, chan, total, rng_.next()));
  return *sources_.back();
}

stream_sink &fake_services::sink(uint32_t chan) {
  // sinks_ and sink_chan_ run in parallel and must grow together.
  for (size_t i = 0; i < sinks_.size(); ++i)
    if (sink_chan_[i] == chan) return *sinks_[i];
  sinks_.push_back(new stream_sink(seed_, chan, rng_.next()));
  sink_chan_.push_back(chan);
  return *sinks_.back();
}

message_sink &fake_services::messages(int kind) {
  int k = kind & 3;
  if (!msg_[k]) msg_[k] = new message_sink(seed_, kind, rng_.next());
  return *msg_[k];
}

int fake_services::deliver(const mchan_t *mc, const struct iovec *iov, int cnt, int len) {
  int kind = MCHAN_KIND(mc->flags);
  // Decided before the method bits, which these two kinds do not use here.
  if (kind == MCHAN_DIRECT || kind == MCHAN_META) return messages(kind).take(iov, cnt, len);
  stream_sink &s = sink(mc->chid);
  switch (MCHAN_METHOD(mc->flags)) {
    case SVBMethodOpen: s.opens++; return 0;
    case SVBMethodClose: s.closes++; return 0;
    default: return s.take(iov, cnt, len);
  }
}

std::string fake_services::first_error() const {
  for (auto *s : sinks_)
    if (!s->ok()) return s->error();
  for (auto *m : msg_)
    if (m && !m->ok()) return m->error();
  return {};
}

}  // namespace kcpfake
