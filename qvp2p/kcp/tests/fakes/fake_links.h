#pragma once
// One-directional fake links on the fake clock: a datagram link with loss,
// duplication, bounded reordering, delay and jitter, and a stream link that
// splits reads at random points and can take partial writes, refuse writes
// and be cut.
#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "fake_env.h"

namespace kcpfake {

struct dgram_params {
  double loss_pct = 0;
  double dup_pct = 0;
  int reorder_depth = 0;  // most later-sent datagrams delivered before any one
  uint64_t delay_ms = 0;
  uint64_t jitter_ms = 0;  // extra delay, uniform in [0, jitter_ms]
  size_t max_queue = 4096; // datagrams in flight; beyond that a send would block
};

class dgram_link {
 public:
  dgram_link(uint64_t seed, dgram_params p) : rng_(seed), p_(p) {}

  // One datagram of the gathered bytes: its length, 0 once closed, -1 when
  // the queue is full.
  int send(const struct iovec *iov, int cnt);
  int send(const void *data, size_t len);
  // One ready datagram, whole: its length; -1 when none is ready; 0 once
  // closed and drained; -2 when it does not fit (it stays queued).
  int recv(struct iovec *iov, int cnt);
  int recv(void *buf, size_t cap);
  void close() { closed_ = true; }

  size_t pending() const { return q_.size(); }
  bool has_ready() const;
  // Send order of the datagram last delivered (0-based, counting duplicates
  // as their own datagrams).
  uint64_t last_seq() const { return last_seq_; }

  uint64_t sent = 0, lost = 0, duplicated = 0, delivered = 0;
  uint32_t max_overtaken = 0;  // the most any datagram was overtaken

 private:
  struct item {
    std::vector<uint8_t> bytes;
    uint64_t ready_at;
    uint32_t overtaken;
    uint64_t seq;
  };
  void enqueue(const std::vector<uint8_t> &bytes);
  int pick_ready();

  rng rng_;
  dgram_params p_;
  std::deque<item> q_;
  uint64_t seq_ = 0;
  uint64_t last_seq_ = 0;
  bool closed_ = false;
};

struct stream_params {
  size_t write_min = 1, write_max = SIZE_MAX;  // bytes one write takes, uniform in the range
  size_t read_min = 1, read_max = 3000;        // bytes one read returns at most, uniform in the range
};

class stream_link {
 public:
  stream_link(uint64_t seed, stream_params p) : rng_(seed), p_(p) {}

  // Takes part or all of the bytes: the count taken; -1 while would_block is
  // set; 0 once the cut point was reached.
  int write(const struct iovec *iov, int cnt);
  // Returns the next bytes, split at a random point: count; -1 when nothing
  // is buffered; 0 once everything before the cut point was read.
  int read(struct iovec *iov, int cnt);

  void set_would_block(bool on) { would_block_ = on; }
  void set_write_budget(size_t lo, size_t hi) {
    p_.write_min = lo;
    p_.write_max = hi;
  }
  // Bytes from stream offset `at` on never arrive.
  void cut_at(uint64_t at) { cut_ = at; }
  size_t buffered() const { return buf_.size(); }

  uint64_t written = 0, read_total = 0;

 private:
  rng rng_;
  stream_params p_;
  std::deque<uint8_t> buf_;
  bool would_block_ = false;
  uint64_t cut_ = UINT64_MAX;
};

// Tunnel handles over two links: one to send on, one to receive from.
class dgram_endpoint : public endpoint {
 public:
  dgram_endpoint(dgram_link *out, dgram_link *in) : out_(out), in_(in) {}
  int writev(const struct iovec *iov, int cnt) override { return out_->send(iov, cnt); }
  int readv(struct iovec *iov, int cnt) override { return in_->recv(iov, cnt); }

 private:
  dgram_link *out_;
  dgram_link *in_;
};

class stream_endpoint : public endpoint {
 public:
  stream_endpoint(stream_link *out, stream_link *in) : out_(out), in_(in) {}
  int writev(const struct iovec *iov, int cnt) override { return out_->write(iov, cnt); }
  int readv(struct iovec *iov, int cnt) override { return in_->read(iov, cnt); }

 private:
  stream_link *out_;
  stream_link *in_;
};

}  // namespace kcpfake
