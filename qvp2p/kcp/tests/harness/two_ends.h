#pragma once
// Two transport endpoints, a caller and a callee, over fake links on the fake
// clock. A deterministic pump plays the two managers the transport lives
// between:
//  - the tunnel manager: connects and cuts tunnels per kind, reads readable
//    tunnels, writes writable ones that are not paused, ends a tunnel on -400
//    or -402, answers a 102 with a 103, and probes silent tunnels every 2 s;
//  - the service manager: pushes sources and queued user and meta messages,
//    puts the sinks behind g_p2sv_handler and dispatches every pass.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_env.h"
#include "fake_links.h"
#include "fake_services.h"
#include "ikcp.h"

namespace kcpharness {

struct aes_cfg {
  int klen = 0;  // 0, 16, 24, 32
  int mode = 0;  // 0, 1, 2
  int iv = 0, aad = 0, tag = 0;
  const char *name = "none";
};

// A user or meta message to send: its kind, index among messages of that
// kind, and length.
struct out_msg {
  int kind;
  uint64_t index;
  uint32_t len;
};

class two_ends;

struct end_point {
  int role = 0;
  kcpfake::fake_session sess;
  std::unique_ptr<kcpfake::fake_services> svc;
  ikcp_t *kcp = nullptr;
  struct source {
    kcpfake::service_source *src;
    mchan_t mc;
    bool opened = false, closed = false;
  };
  std::vector<source> sources;
  std::deque<out_msg> outbox;
  uint64_t msgs_sent[4] = {};
  std::vector<uint32_t> sent_lengths[4];  // per kind, in the order queued
  uint64_t last_read[IKCP_TUNNEL_NUM] = {};
  uint64_t last_probe[IKCP_TUNNEL_NUM] = {};
  int detect_answers = 0;
  int broken_closes = 0;  // Closes with QVP_ERR_SVC_BROKEN handed to the session core
};

// One tunnel kind between the two ends.
struct tunnel_cfg {
  bool udp = true;
  kcpfake::dgram_params dgram;      // each direction
  kcpfake::stream_params stream;    // each direction
};

class two_ends {
 public:
  two_ends(uint64_t seed, int wnd, const aes_cfg &aes);
  ~two_ends();
  two_ends(const two_ends &) = delete;
  two_ends &operator=(const two_ends &) = delete;

  end_point &caller() { return ends_[0]; }
  end_point &callee() { return ends_[1]; }
  end_point &end(int i) { return ends_[i]; }

  // Sets up a tunnel kind; connect() brings it up with fresh links.
  void configure(int kind, const tunnel_cfg &cfg) { cfg_[kind] = cfg; }
  void connect(int kind);
  void disconnect(int kind);
  bool connected(int kind) const { return up_[kind]; }
  // Write budget of the stream from end `from` on a TCP kind (bytes per write).
  void set_write_budget(int from, int kind, size_t lo, size_t hi);
  kcpfake::stream_link *stream(int from, int kind) { return streams_[kind][from].get(); }
  kcpfake::dgram_link *dgram(int from, int kind) { return dgrams_[kind][from].get(); }

  // Service traffic: a source on end `from` for channel `chan` of `bytes`.
  void add_channel(int from, uint8_t chan, uint64_t bytes);
  void queue_message(int from, int kind, uint32_t len);

  // One pass of both managers, then the clock moves by tick_ms.
  void step(uint64_t tick_ms = 1);
  // Steps until pred() holds or limit_ms of fake time passed; whether it held.
  bool run_until(const std::function<bool()> &pred, uint64_t limit_ms);

  // Every source read, closed and received whole, every message received.
  bool traffic_done();
  // Empty rings and queues on both ends, all command records home.
  bool quiet(std::string *why = nullptr);
  // First error any sink saw, or empty.
  std::string errors();

  // Drops datagrams or stream bytes that satisfy `drop` when sent by `from`
  // on `kind` (looked at before the link).
  std::function<bool(int from, int kind, const uint8_t *p, size_t n)> drop_filter;
  // Seen by every tm_writev of both ends before the link.
  std::function<void(int from, int kind, const struct iovec *iov, int cnt)> write_tap;

  uint64_t seed() const { return seed_; }
  int ended_tunnels = 0;

 private:
  friend struct harness_access;
  void end_tunnel(int kind);
  void push_services(end_point &e);

  uint64_t seed_;
  kcpfake::rng rng_;
  end_point ends_[2];
  tunnel_cfg cfg_[IKCP_TUNNEL_NUM];
  bool up_[IKCP_TUNNEL_NUM] = {};
  std::unique_ptr<kcpfake::dgram_link> dgrams_[IKCP_TUNNEL_NUM][2];
  std::unique_ptr<kcpfake::stream_link> streams_[IKCP_TUNNEL_NUM][2];
  std::unique_ptr<kcpfake::endpoint> handles_[IKCP_TUNNEL_NUM][2];
  std::vector<std::unique_ptr<kcpfake::stream_link>> old_streams_;
  std::vector<std::unique_ptr<kcpfake::dgram_link>> old_dgrams_;
  std::vector<std::unique_ptr<kcpfake::endpoint>> old_handles_;
};

}  // namespace kcpharness
