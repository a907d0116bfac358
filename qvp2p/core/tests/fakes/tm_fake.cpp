// Tunnel-manager fake of the session tests, and the transport's call-outs
// into the tunnel manager (tm_hnd, tm_role, tm_writev, tm_readv, pauses).
#include "tm_fake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ikcp_env.h"
#include "pidpool.h"
#include "tp_errors.h"

namespace tmfake {

// Stands in for the tunnel manager: a tm_mgr_t handle is really a heap-allocated mgr, listed in
// g.live from tm_create_new until tm_delete, and calls such as tm_refresh log text in g.calls and
// answer from values a test put in g. link() gives two managers' contexts real transport blocks
// over in-memory streams, and pump() moves their traffic. The blocks' call-outs carry just the
// context, so tm_hnd searches g.live for the manager behind it.
state g;

namespace {

// Managers and endpoints hold raw pointers into these two lists, so the objects stay until
// reset(), even after tm_delete.
std::vector<std::unique_ptr<kcpfake::stream_link>> s_streams;
std::vector<std::unique_ptr<kcpfake::endpoint>> s_handles;

// Compares the pointer without reading through it, so it may be asked about a manager that is
// already deleted.
bool alive(const mgr *m) { return std::find(g.live.begin(), g.live.end(), m) != g.live.end(); }

mgr *of_ctx(void *coctx) {
  for (mgr *m : g.live)
    if (m->ctx == coctx) return m;
  return nullptr;
}


}  // namespace

void reset() {
  for (mgr *m : g.live) delete m;
  g = state{};
  s_streams.clear();
  s_handles.clear();
}

mgr *of(const std::string &peer) {
  for (auto it = g.live.rbegin(); it != g.live.rend(); ++it)
    if ((*it)->peer == peer) return *it;
  return nullptr;
}

void fire_conned(mgr *m, int kind) {
  if (m->conned) m->conned(m->pid, kind, m->user_data);
}

void fire_lost(mgr *m, int kind) {
  if (m->lost) m->lost(m->pid, kind, m->user_data);
}

void health_round(mgr *m, int kind) {
  // Cleared before the callback, so tm_ready answers 0 inside it.
  m->ready = 0;
  fire_lost(m, kind);
  // What the real round does after its callback: its own record, the
  // session's context and the context's block are still used.
  m->calls_after_lost++;
  // volatile keeps the reads from being optimised away; they are what touches the memory if the
  // callback freed something.
  volatile int touch = m->ctx->role + m->ctx->funnel.limit + (int)std::strlen(m->ctx->remote_peerid);
  (void)touch;
  if (m->ctx->kcp) ikcp_tunnel_latency(m->ctx->kcp, kind);
}

int count(const std::string &prefix) {
  return (int)std::count_if(g.calls.begin(), g.calls.end(),
                            [&](const std::string &c) { return c.compare(0, prefix.size(), prefix) == 0; });
}

void link(mgr *a, mgr *b, uint64_t seed) {
  uint8_t key[32];
  // Both ends share these bytes, and the next link gets different ones: with key_seed 1 they begin
  // 37, 48, 59 and wrap past 255, so byte 20 is 257 - 256 = 1.
  for (int i = 0; i < 32; ++i) key[i] = (uint8_t)(g.key_seed * 37 + i * 11);
  uint32_t conv = 0x1000 + g.key_seed;
  g.key_seed++;
  kcpfake::stream_params sp;
  sp.write_min = sp.write_max = 1 << 20;  // a LAN socket with room: whole writes
  auto ab = std::make_unique<kcpfake::stream_link>(seed, sp);
  auto ba = std::make_unique<kcpfake::stream_link>(seed + 1, sp);
  a->hnd = s_handles.emplace_back(std::make_unique<kcpfake::stream_endpoint>(ab.get(), ba.get())).get();
  // The streams are swapped against the line above, so what one end writes the other reads.
  b->hnd = s_handles.emplace_back(std::make_unique<kcpfake::stream_endpoint>(ba.get(), ab.get())).get();
  s_streams.push_back(std::move(ab));
  s_streams.push_back(std::move(ba));
  mgr *caller = a->ctx->role == 0 ? a : b;
  for (mgr *m : {a, b}) {
    // Both ends take the caller's protection, as the call setup agrees it.
    int klen = caller->mode ? caller->bits / 8 : 0;
    // klen is in bytes, so 256 bits give 32, the whole size of key; mode 0 gives 0 and no key.
    ikcp_t *kcp = ikcp_create(conv, g.kcp_wnd, m->ctx, klen ? key : nullptr, klen, 16);
    if (caller->mode) ikcp_set_aes_auth(kcp, caller->mode, caller->iv, caller->aad, caller->tag);
    if (m->ctx->kcp) ikcp_release(m->ctx->kcp);
    m->ctx->kcp = kcp;
    m->ready = 1;
  }
  g.links.emplace_back(a, b);
  ikcp_tunnel_connected(b->ctx->kcp, TUNNEL_LAN);
  ikcp_tunnel_connected(a->ctx->kcp, TUNNEL_LAN);
}

void pump(uint64_t advance_ms) {
  // A callback during the pass may call tm_delete, which erases from g.links. The copy keeps the
  // iteration valid, but can then name a freed manager, hence alive() before each use.
  auto links = g.links;
  for (auto &[a, b] : links) {
    for (mgr *m : {a, b}) {
      if (!alive(m) || !m->ctx->kcp || !m->hnd) continue;
      ikcp_t *kcp = m->ctx->kcp;
      for (int n = 0; n < 64; ++n)
        if (ikcp_read_tm(kcp, TUNNEL_LAN, m->hnd) <= 0) break;
      if (!alive(m) || !m->ctx->kcp) continue;
      // Takes the block from the context again, because the reads may have replaced it.
      ikcp_write_tm(m->ctx->kcp, TUNNEL_LAN);
      if (alive(m) && m->ctx->kcp) ikcp_p2sv_dispatch(m->ctx->kcp);
    }
  }
  // Time moves after the traffic, so this pass ran at the old time and the next one sees the
  // advance.
  kcpfake::fclock::advance(advance_ms);
}

}  // namespace tmfake

using tmfake::g;

extern "C" {

tm_mgr_t *tm_create_new(const char *remote_peerid, int timeout, tm_conn_cb conned_cb, tm_conn_cb disconn_cb,
                        void *user_data, void *coctx) {
  // Logged before the failure check, so refused creations are counted too.
  g.calls.push_back("create " + std::string(remote_peerid));
  if (g.fail_create) return nullptr;
  auto *m = new tmfake::mgr;
  m->pid = qvp_pid_ref(remote_peerid);
  if (!m->pid) {
    delete m;
    return nullptr;
  }
  m->peer = remote_peerid;
  m->conned = conned_cb;
  m->lost = disconn_cb;
  m->user_data = user_data;
  m->ctx = static_cast<coctx_t *>(coctx);
  m->timeout = timeout;
  m->ready = g.ready_default;
  g.live.push_back(m);
  return reinterpret_cast<tm_mgr_t *>(m);
}

static tmfake::mgr *M(tm_mgr_t *tm) { return reinterpret_cast<tmfake::mgr *>(tm); }

int tm_client_set_auth_info(tm_mgr_t *tm, int mode, int bits, int iv, int aad, int tag) {
  char buf[96];
  snprintf(buf, sizeof buf, "auth %s %d/%d/%d/%d/%d", M(tm)->peer.c_str(), mode, bits, iv, aad, tag);
  g.calls.push_back(buf);
  int ret = g.auth_ret >= 0 ? g.auth_ret
                            : (ikcp_aes_params_check(mode, mode ? bits / 8 : 0, iv, aad, tag) == 0 ? 0 : TP_ERR_PARAM);
  if (ret == 0) {
    // A rejected setting leaves the earlier one in place for the next block.
    auto *m = M(tm);
    m->mode = mode, m->bits = bits, m->iv = iv, m->aad = aad, m->tag = tag;
  }
  return ret;
}

int tm_client_start_all(tm_mgr_t *tm, const char *token, uint32_t) {
  g.calls.push_back("start_all " + M(tm)->peer + " " + (token ? token : "(null)"));
  auto *m = M(tm);
  // An existing block is kept, so a second start does not change its key.
  if (g.block_at_start && !m->ctx->kcp) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = (uint8_t)(g.key_seed * 37 + i * 11);
    int klen = m->mode ? m->bits / 8 : 0;
    m->ctx->kcp = ikcp_create(0x1000 + g.key_seed++, g.kcp_wnd, m->ctx, klen ? key : nullptr, klen, 16);
    if (m->ctx->kcp && m->mode) ikcp_set_aes_auth(m->ctx->kcp, m->mode, m->iv, m->aad, m->tag);
  }
  M(tm)->has_token = token != nullptr;
  M(tm)->token = token ? token : "";
  if (g.on_start_all) g.on_start_all(M(tm)->peer);
  return g.start_ret;
}

int tm_client_start_tunnel(tm_mgr_t *tm, int kind) {
  g.calls.push_back("start_tunnel " + M(tm)->peer + " " + std::to_string(kind));
  return 0;
}

int tm_client_stop_tunnel(tm_mgr_t *tm, int kind) {
  g.calls.push_back("stop_tunnel " + M(tm)->peer + " " + std::to_string(kind));
  return 0;
}

int tm_refresh(tm_mgr_t *tm) {
  g.calls.push_back("refresh " + M(tm)->peer);
  return g.refresh_ret;
}

int tm_ready(tm_mgr_t *tm) { return tm ? M(tm)->ready : 0; }

int tm_tunnel_get_status(tm_mgr_t *tm, int kind, int32_t out[2]) {
  auto *m = M(tm);
  // out stays untouched for a kind outside 0 to 3 or one without a status.
  if (kind < 0 || kind > 3 || !m->has_status[kind]) return TP_ERR_NOTREADY;
  out[0] = m->state[kind];
  out[1] = m->latency[kind];
  return 0;
}

int tm_tunnel_errocde(tm_mgr_t *tm) { return M(tm)->errcode; }

void tm_delete(tm_mgr_t *tm) {
  auto *m = M(tm);
  g.calls.push_back("delete " + m->peer);
  g.deletes++;
  // Taken out of both lists before the memory goes, so alive() and of_ctx() no longer find it. The
  // other manager of a link keeps its own block and handle.
  g.live.erase(std::remove(g.live.begin(), g.live.end(), m), g.live.end());
  g.links.erase(std::remove_if(g.links.begin(), g.links.end(),
                               [&](const std::pair<tmfake::mgr *, tmfake::mgr *> &l) {
                                 return l.first == m || l.second == m;
                               }),
                g.links.end());
  qvp_pid_unref(m->pid);
  delete m;
}

// ---- the transport's call-outs into the tunnel manager ----
void *tm_hnd(int kind, void *coctx) {
  tmfake::mgr *m = tmfake::of_ctx(coctx);
  // Other kinds get no handle, and tm_writev and tm_readv answer -1 for that.
  return m && kind == TUNNEL_LAN ? m->hnd : nullptr;
}

int tm_role(void *coctx) { return coctx ? static_cast<coctx_t *>(coctx)->role : 0; }

int tm_writev(void *coctx, int, void *handle, const struct iovec *iov, int iovcnt, int) {
  if (!handle) return -1;
  int n = static_cast<kcpfake::endpoint *>(handle)->writev(iov, iovcnt);
  // The funnel is charged with the bytes really written, so a short write costs what it moved and
  // a failed one nothing.
  if (n > 0) qvp_funnel_leak(&static_cast<coctx_t *>(coctx)->funnel, n);
  return n;
}

int tm_readv(void *coctx, int, void *handle, struct iovec *iov, int iovcnt) {
  if (!handle) return -1;
  int n = static_cast<kcpfake::endpoint *>(handle)->readv(iov, iovcnt);
  if (n > 0) qvp_funnel_input(&static_cast<coctx_t *>(coctx)->funnel, n);
  return n;
}

int ikcp_env_writevt_unfollow(void *, int, void *, int) { return 0; }

}  // extern "C"
