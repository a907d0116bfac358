// Fake datagram and stream links.
#include "fake_links.h"

#include <algorithm>
#include <cstring>

namespace kcpfake {

namespace {
// Copies the bytes, so a queued datagram doesn't depend on the sender's buffers.
std::vector<uint8_t> gather(const struct iovec *iov, int cnt) {
  std::vector<uint8_t> v;
  for (int i = 0; i < cnt; ++i) {
    const uint8_t *b = static_cast<const uint8_t *>(iov[i].iov_base);
    v.insert(v.end(), b, b + iov[i].iov_len);
  }
  return v;
}

size_t iov_total(const struct iovec *iov, int cnt) {
  size_t t = 0;
  for (int i = 0; i < cnt; ++i) t += iov[i].iov_len;
  return t;
}

// Scatters bytes taken one by one from `take` into the areas.
template <typename Take>
void scatter(const struct iovec *iov, int cnt, size_t n, Take take) {
  for (int i = 0; i < cnt && n > 0; ++i) {
    size_t l = std::min(n, iov[i].iov_len);
    uint8_t *d = static_cast<uint8_t *>(iov[i].iov_base);
    for (size_t k = 0; k < l; ++k) d[k] = take();
    n -= l;
  }
}
}  // namespace

// ---- datagram link -----------------------------------------------------------

void dgram_link::enqueue(const std::vector<uint8_t> &bytes) {
  // With a delay of 5 and a jitter of 4, a datagram becomes ready 5 to 9 ms from now. Without
  // jitter no random number is drawn.
  uint64_t ready = fclock::now() + p_.delay_ms + (p_.jitter_ms ? rng_.range(0, p_.jitter_ms) : 0);
  q_.push_back(item{bytes, ready, 0, seq_++});
}

int dgram_link::send(const struct iovec *iov, int cnt) {
  if (closed_) return 0;
  // A full queue refuses before anything is counted or drawn, so a retry is treated as a new send.
  if (q_.size() >= p_.max_queue) return -1;
  std::vector<uint8_t> bytes = gather(iov, cnt);
  ++sent;
  if (p_.loss_pct > 0 && rng_.chance_pct(p_.loss_pct)) {
    ++lost;
    seq_++;  // a lost datagram still has its place in the send order
    // The sender sees a normal write, as a real datagram loss gives no error.
    return (int)bytes.size();
  }
  enqueue(bytes);
  if (p_.dup_pct > 0 && rng_.chance_pct(p_.dup_pct)) {
    ++duplicated;
    // The copy draws its own jitter and takes its own sequence number, so it may arrive before the
    // first.
    enqueue(bytes);
  }
  return (int)bytes.size();
}

int dgram_link::send(const void *data, size_t len) {
  struct iovec v = {const_cast<void *>(data), len};
  return send(&v, 1);
}

// A datagram may be delivered only while no earlier one would be overtaken
// more than reorder_depth times: candidates run up to the first datagram that
// has reached the limit.
int dgram_link::pick_ready() {
  int cand[64];
  int n = 0;
  uint64_t now = fclock::now();
  for (size_t i = 0; i < q_.size() && n < 64; ++i) {
    if (q_[i].ready_at <= now) cand[n++] = (int)i;
    // The break comes after the candidate test, so the datagram at its limit can still be picked,
    // but nothing behind it. A depth of 0 therefore gives strict send order.
    if (q_[i].overtaken >= (uint32_t)p_.reorder_depth) break;
  }
  if (n == 0) return -1;
  return cand[rng_.below((uint64_t)n)];
}

// Walks the queue as pick_ready does but draws no random number, so polling doesn't change a
// replayed run.
bool dgram_link::has_ready() const {
  uint64_t now = fclock::now();
  for (size_t i = 0; i < q_.size(); ++i) {
    if (q_[i].ready_at <= now) return true;
    if (q_[i].overtaken >= (uint32_t)p_.reorder_depth) break;
  }
  return false;
}

int dgram_link::recv(struct iovec *iov, int cnt) {
  // Closing stops new sends, while datagrams already queued are still delivered before 0 is
  // returned.
  if (q_.empty()) return closed_ ? 0 : -1;
  int i = pick_ready();
  if (i < 0) return -1;
  item &it = q_[(size_t)i];
  // Too little room leaves the datagram queued and its overtaking counts untouched.
  if (iov_total(iov, cnt) < it.bytes.size()) return -2;
  size_t k = 0;
  scatter(iov, cnt, it.bytes.size(), [&] { return it.bytes[k++]; });
  for (int j = 0; j < i; ++j) {
    q_[(size_t)j].overtaken++;
    max_overtaken = std::max(max_overtaken, q_[(size_t)j].overtaken);
  }
  // Length and sequence number are read before the erase, which invalidates the reference.
  int len = (int)it.bytes.size();
  last_seq_ = it.seq;
  ++delivered;
  q_.erase(q_.begin() + i);
  return len;
}

int dgram_link::recv(void *buf, size_t cap) {
  struct iovec v = {buf, cap};
  return recv(&v, 1);
}

// ---- stream link -------------------------------------------------------------

int stream_link::write(const struct iovec *iov, int cnt) {
  if (written >= cut_) return 0;
  if (would_block_) return -1;
  size_t total = iov_total(iov, cnt);
  if (total == 0) return 0;
  size_t hi = std::min(p_.write_max, total);
  // Capping the lower bound keeps the range valid for small writes: 1400 bytes with limits 1 and
  // 5000 give 1 to 1400.
  size_t lo = std::min(p_.write_min, hi);
  size_t take = (size_t)rng_.range(lo, hi);
  // The stream ends exactly at cut_: with 900 written and a cut at 1000, at most 100 more go in.
  take = (size_t)std::min<uint64_t>(take, cut_ - written);
  size_t left = take;
  for (int i = 0; i < cnt && left > 0; ++i) {
    size_t l = std::min(left, iov[i].iov_len);
    const uint8_t *b = static_cast<const uint8_t *>(iov[i].iov_base);
    buf_.insert(buf_.end(), b, b + l);
    left -= l;
  }
  written += take;
  return (int)take;
}

int stream_link::read(struct iovec *iov, int cnt) {
  // Bytes written before the cut are still readable; 0 comes only once they are drained.
  if (buf_.empty()) return written >= cut_ ? 0 : -1;
  size_t want = (size_t)rng_.range(p_.read_min, p_.read_max);
  size_t n = std::min({buf_.size(), iov_total(iov, cnt), want});
  // Returns -1 because 0 would read as closed.
  if (n == 0) return -1;
  scatter(iov, cnt, n, [&] {
    uint8_t b = buf_.front();
    buf_.pop_front();
    return b;
  });
  read_total += n;
  return (int)n;
}

}  // namespace kcpfake
