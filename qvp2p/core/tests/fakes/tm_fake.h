#pragma once
// Tunnel-manager fake for the session tests: records every call, lets a test
// set ready, the tunnel states, latencies and the error code, and fires the
// connected and lost callbacks the session core gave it.
//
// A manager is freed at tm_delete (no reference count), so a context that
// frees its manager while the manager still runs shows up under ASan.
//
// With kcp mode on, each manager creates a real transport block at its first
// start (window, key and GCM sizes from tm_client_set_auth_info) and stores it
// in the context; link() joins two managers' blocks over fake links, and
// pump() drives them on the fake clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coctx.h"
#include "fake_links.h"
#include "tm.h"

namespace tmfake {

struct mgr {
  std::string peer;
  char *pid = nullptr;  // pool reference
  tm_conn_cb conned = nullptr, lost = nullptr;
  void *user_data = nullptr;
  coctx_t *ctx = nullptr;
  int timeout = 0;
  int mode = 0, bits = 0, iv = 0, aad = 0, tag = 0;
  bool has_token = false;
  std::string token;
  int ready = 0;
  int32_t state[4] = {0, 0, 0, 0};
  int32_t latency[4] = {-1, -1, -1, -1};
  bool has_status[4] = {false, false, false, false};
  int errcode = 0;
  int calls_after_lost = 0;
  // kcp mode: the tunnel this manager's block uses, and its peer manager
  kcpfake::endpoint *hnd = nullptr;
};

struct state {
  std::vector<std::string> calls;  // "create P", "auth P 2/256/12/0/16", "start_all P tok", ...
  bool fail_create = false;
  int auth_ret = -1;               // -1: check as the real manager does
  int start_ret = 0;
  std::function<void(const std::string &peer)> on_start_all;  // seen by every start before it answers
  int refresh_ret = 0;
  int ready_default = 0;
  std::vector<mgr *> live;         // not yet deleted
  int deletes = 0;
  // kcp mode
  bool kcp_mode = false;
  bool block_at_start = false;     // the first start makes the block (window kcp_wnd)
  int kcp_wnd = 128;
  uint32_t key_seed = 1;           // each block gets a fresh key
  std::vector<std::pair<mgr *, mgr *>> links;
};

extern state g;
void reset();
// The newest live manager of the peer, or null.
mgr *of(const std::string &peer);
void fire_conned(mgr *m, int kind);
void fire_lost(mgr *m, int kind);
// A health round as the real manager runs it: fires the lost callback and
// afterwards keeps using the manager, its context and the context's block.
void health_round(mgr *m, int kind);
// Number of calls whose text starts with prefix.
int count(const std::string &prefix);

// kcp mode: joins the blocks of two managers over a fake LAN link (stream)
// and lets the transports agree on it.
void link(mgr *a, mgr *b, uint64_t seed);
// Moves everything one pass on the fake clock (both directions, every link);
// advance ms first.
void pump(uint64_t advance_ms = 1);

}  // namespace tmfake
