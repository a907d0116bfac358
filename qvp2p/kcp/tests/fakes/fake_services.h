#pragma once
// Fake services: seeded byte sources behind svm_readv, sinks that check every
// byte of a channel in order, and message sinks that record and check user
// and meta messages with their boundaries.
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_env.h"
#include "ikcp.h"

namespace kcpfake {

// Byte `index` of channel `chan`'s stream.
uint8_t stream_byte(uint64_t seed, uint32_t chan, uint64_t index);
// Byte `i` of message number `msg` of a message kind.
uint8_t message_byte(uint64_t seed, int kind, uint64_t msg, uint32_t i);

// Reading side of a service socket; the svc_handle of svm_readv.
class service_source {
 public:
  service_source(uint64_t seed, uint32_t chan, uint64_t total, uint64_t rng_seed)
      : seed_(seed), chan_(chan), total_(total), rng_(rng_seed) {}

  // Bytes per call, uniform in [lo, hi]; 0 to hi == 0 means no limit.
  void set_budget(size_t lo, size_t hi) {
    budget_lo_ = lo;
    budget_hi_ = hi;
  }
  // While set, reads find nothing (-1).
  void set_dry(bool on) { dry_ = on; }

  // As svm_readv: bytes read, 0 once all `total` bytes were read, -1 when
  // nothing is there now.
  int readv(const struct iovec *iov, int cnt);

  uint64_t pos() const { return pos_; }
  bool done() const { return pos_ >= total_; }
  uint32_t chan() const { return chan_; }

 private:
  uint64_t seed_;
  uint32_t chan_;
  uint64_t total_;
  uint64_t pos_ = 0;
  rng rng_;
  size_t budget_lo_ = 0, budget_hi_ = 0;
  bool dry_ = false;
};

// How much a sink takes per call.
class reader_pace {
 public:
  explicit reader_pace(uint64_t seed) : rng_(seed) {}
  // Takes at most k bytes per call (0: no limit).
  void set_per_call(size_t k) { per_call_ = k; }
  // Takes a random share of what is offered, sometimes nothing.
  void set_random(bool on) { random_ = on; }
  // Takes nothing until the fake clock reaches `ms`.
  void pause_until(uint64_t ms) { paused_until_ = ms; }
  // The bytes to take of `offered`.
  size_t amount(size_t offered);
  // Whether a whole message may be taken now.
  bool ready();

 private:
  rng rng_;
  size_t per_call_ = 0;
  bool random_ = false;
  uint64_t paused_until_ = 0;
};

// Checks one channel's bytes in order against its source's stream.
class stream_sink {
 public:
  stream_sink(uint64_t seed, uint32_t chan, uint64_t pace_seed) : pace(pace_seed), seed_(seed), chan_(chan) {}

  // Takes bytes from the areas (len in all); returns the count taken.
  int take(const struct iovec *iov, int cnt, int len);
  // Checks a raw run of bytes as the next bytes of the stream.
  void check(const uint8_t *p, size_t n);

  uint64_t received() const { return pos_; }
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  int opens = 0, closes = 0;
  reader_pace pace;

 private:
  uint64_t seed_;
  uint32_t chan_;
  uint64_t pos_ = 0;
  std::string error_;
};

// Checks whole messages of one kind, in order, and records their lengths.
class message_sink {
 public:
  message_sink(uint64_t seed, int kind, uint64_t pace_seed) : pace(pace_seed), seed_(seed), kind_(kind) {}

  // Takes the whole message (returns len) or nothing (0) as the pace says.
  int take(const struct iovec *iov, int cnt, int len);
  void check(const uint8_t *p, size_t n);

  const std::vector<uint32_t> &lengths() const { return lengths_; }
  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  reader_pace pace;

 private:
  uint64_t seed_;
  int kind_;
  std::vector<uint32_t> lengths_;
  std::string error_;
};

// The local side of a session's services: sources by channel, one sink per
// channel and one per message kind.
class fake_services {
 public:
  explicit fake_services(uint64_t seed) : seed_(seed), rng_(seed ^ 0x5eed) {}
  fake_services(const fake_services &) = delete;
  fake_services &operator=(const fake_services &) = delete;
  ~fake_services();

  service_source &add_source(uint32_t chan, uint64_t total);
  stream_sink &sink(uint32_t chan);
  message_sink &messages(int kind);
  // What the session core's message handler does: hands the message to the
  // sink of its channel or kind; returns the payload bytes taken.
  int deliver(const mchan_t *mc, const struct iovec *iov, int cnt, int len);
  // Empty when every sink saw exactly what its source sent so far.
  std::string first_error() const;
  uint64_t seed() const { return seed_; }

 private:
  uint64_t seed_;
  rng rng_;
  std::vector<service_source *> sources_;
  std::vector<stream_sink *> sinks_;
  std::vector<uint32_t> sink_chan_;
  message_sink *msg_[4] = {};
};

}  // namespace kcpfake
