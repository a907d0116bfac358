// Connect contexts, their dictionary, the graveyard and the reaper.
#include "coctx.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dict.h"
#include "pidpool.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_zio.h"
#include "yk_util.h"

namespace {

// Keeps the live connect contexts by peer id and delays the freeing of dead ones. coctx_bury takes
// a context out of the dictionary, marks it dead and puts it in the graveyard; the reaper timer
// frees it later, so code still running on that context sees the dead mark and not freed memory.
// The same timer reconnects the contexts marked by coctx_schedule_rekey. s_cache shortens repeated
// lookups and has to be cleared whenever its context leaves the dictionary.
dict_t *s_sets = nullptr;
coctx_t *s_cache = nullptr;        // the last context found or stored
coctx_t *s_graveyard = nullptr;    // dead contexts, newest first
tphnd_t *s_reaper = nullptr;       // the "coctx_reaper" timer
// Spares run_rekeys a scan of all contexts when none was marked.
bool s_rekey_pending = false;

void on_reaper(tphnd_t *, void *) { coctx_reap(); }

// Creates the timer on first use and afterwards only refreshes it. If creation fails, s_reaper
// stays null and the next call tries again.
void arm_reaper() {
  if (!s_reaper) {
    tp_zio_params_t p{};
    p.name = "coctx_reaper";
    p.timeout_ms = -1;
    p.timer_cb = on_reaper;
    if (tp_zio_create(&p) != 0) {
      // Without a loop (unit tests) the graveyard waits for the next reap.
      TPLOG(LOGLEV_DEBUG, "coctx_reaper timer not created");
      return;
    }
    s_reaper = p.hnd;
  }
  tphnd_refresh(s_reaper, 0);
}

// The head moves on before the context is freed, because grave_next lies inside it and the list
// must be valid if the freeing calls back into this code.
void free_graveyard() {
  while (s_graveyard) {
    coctx_t *c = s_graveyard;
    s_graveyard = c->grave_next;
    qvp_connect_ctx_free(c);
  }
}

// Reconnects of sessions whose GCM key is spent.
void run_rekeys() {
  if (!s_rekey_pending || !s_sets) return;
  // Cleared before the reconnects, so that a mark set while they run is kept for the next round.
  s_rekey_pending = false;
  // The ids are copied first because a reconnect can change the dictionary, which must not happen
  // during the scan.
  std::vector<std::string> ids;
  const char *id = nullptr;
  coctx_t *c = nullptr;
  for (int pos = pctx_sets_iter_cursor(0, &id, &c); pos >= 0; pos = pctx_sets_iter_cursor(pos, &id, &c))
    if (c && c->rekey && !c->dead) ids.emplace_back(id);
  for (const std::string &peer : ids) {
    coctx_t *ctx = pctx_sets_get(peer.c_str());
    // An earlier reconnect in this loop may have removed this context or replaced it with one that
    // needs no new key.
    if (!ctx || !ctx->rekey) continue;
    // Takes over the old context's callbacks and timeout before the call, as the reconnect may
    // bury that context. The id comes from the local copy for the same reason.
    qvtp_reconnect_rec_t rec{};
    rec.remote_peerid = peer.c_str();
    rec.timeout = ctx->timeout;
    rec.conned_cb = ctx->conned_cb;
    rec.disconn_cb = ctx->disconn_cb;
    rec.recv_cb = ctx->recv_cb;
    rec.user_data = ctx->user_data;
    int ret = qvtp_reconnect_ctx(peer.c_str(), &rec);
    TPLOG(LOGLEV_WARN, "remote:%s reconnect for a new key, ret=%d", peer.c_str(), ret);
  }
}

}  // namespace

extern "C" {

int pctx_sets_init(void) {
  s_cache = nullptr;
  if (s_sets) return 0;
  s_sets = dict_new();
  return s_sets ? 0 : TP_ERR_NOMEM;
}

// Collects the contexts, drops the dictionary and only then frees them, so a lookup made while
// freeing finds no dictionary instead of a half-freed context. The graveyard and the timer come
// last and so also catch what was buried or armed meanwhile.
void pctx_sets_uninit(void) {
  s_cache = nullptr;
  if (s_sets) {
    const char *id = nullptr;
    void *v = nullptr;
    std::vector<coctx_t *> all;
    for (int pos = dict_scan(s_sets, 0, &id, &v); pos >= 0; pos = dict_scan(s_sets, pos, &id, &v))
      all.push_back(static_cast<coctx_t *>(v));
    dict_del(s_sets);  // frees the slots and keys; the record is ours
    free(s_sets);
    s_sets = nullptr;
    for (coctx_t *c : all) qvp_connect_ctx_free(c);
  }
  free_graveyard();
  s_rekey_pending = false;
  if (s_reaper) {
    tphnd_t *t = s_reaper;
    s_reaper = nullptr;
    tphnd_destroy(t);
  }
}

int pctx_sets_set(const char *id, coctx_t *ctx) {
  if (!s_sets || !id || !ctx) return TP_ERR_PARAM;
  if (dict_push(s_sets, id, ctx) != DICT_OK) return TP_ERR_NOMEM;
  // Set only after the dictionary took the context, so the cache never names one that was not
  // stored.
  s_cache = ctx;
  return 0;
}

// Tries the last context first by comparing its peer id, then the dictionary. A miss leaves the
// cache as it was.
coctx_t *pctx_sets_get(const char *id) {
  if (!s_sets || !id) return nullptr;
  if (s_cache && s_cache->remote_peerid && strcmp(s_cache->remote_peerid, id) == 0) return s_cache;
  auto *c = static_cast<coctx_t *>(dict_pull(s_sets, id, nullptr));
  if (c) s_cache = c;
  return c;
}

// Clears the cache even if it holds another peer, which costs one dictionary lookup later. The
// caller becomes responsible for the returned context.
coctx_t *pctx_sets_pop(const char *id) {
  s_cache = nullptr;
  if (!s_sets || !id) return nullptr;
  return static_cast<coctx_t *>(dict_pop(s_sets, id));
}

int pctx_sets_peers_cnt(void) { return s_sets ? dict_size(s_sets) : 0; }

// Start with 0 and pass each result back in until it is negative. *ctx is written only when an
// entry was found.
int pctx_sets_iter_cursor(int pos, const char **id, coctx_t **ctx) {
  if (!s_sets || pos < 0) return -1;
  void *v = nullptr;
  int next = dict_scan(s_sets, pos, id, &v);
  if (next >= 0 && ctx) *ctx = static_cast<coctx_t *>(v);
  return next;
}

// Also used for contexts that are only partly built, hence the tests. Each pointer is cleared
// before its object is released, so code called during the release finds null and cannot use or
// free it again.
void qvp_connect_ctx_free(coctx_t *ctx) {
  if (!ctx) return;
  if (ctx->svm) {
    svm_t *svm = ctx->svm;
    ctx->svm = nullptr;
    svm_delete_dst_addr(svm, 0, 0, 0, 0);
  }
  if (ctx->pmgr) {
    tm_mgr_t *tm = ctx->pmgr;
    ctx->pmgr = nullptr;
    tm_delete(tm);
  }
  if (ctx->kcp) {
    ikcp_t *kcp = ctx->kcp;
    ctx->kcp = nullptr;
    ikcp_release(kcp);
  }
  qvp_pid_unref(ctx->remote_peerid);
  ctx->remote_peerid = nullptr;
  if (ctx->access_token) {
    memset(ctx->access_token, 0, strlen(ctx->access_token));
    free(ctx->access_token);
  }
  free(ctx);
}

void coctx_bury(coctx_t *ctx) {
  // The dead test keeps a context from entering the graveyard twice, which would free it twice.
  if (!ctx || ctx->dead) return;
  // Removes the entry only if it is this very context; a newer one stored for the same peer stays.
  if (ctx->remote_peerid && pctx_sets_get(ctx->remote_peerid) == ctx) pctx_sets_pop(ctx->remote_peerid);
  if (s_cache == ctx) s_cache = nullptr;
  ctx->dead = 1;
  ctx->grave_next = s_graveyard;
  s_graveyard = ctx;
  arm_reaper();
}

// An unknown id also returns 0, so destroying a peer twice is no error.
int _qvtp_destroy_impl(const char *id) {
  coctx_t *ctx = pctx_sets_pop(id);
  if (ctx) coctx_bury(ctx);
  return 0;
}

// The graveyard goes first, so contexts buried by the reconnects wait for another timer run and
// are not freed in the call that buried them.
void coctx_reap(void) {
  free_graveyard();
  run_rekeys();
}

int coctx_graveyard_count(void) {
  int n = 0;
  for (coctx_t *c = s_graveyard; c; c = c->grave_next) ++n;
  return n;
}

void coctx_schedule_rekey(coctx_t *ctx) {
  if (!ctx || ctx->dead || ctx->rekey) return;
  ctx->rekey = 1;
  s_rekey_pending = true;
  arm_reaper();
}

// The context arrives as user_data, and its own peer id and user data are passed on. A dead
// context reports nothing.
void coctx_on_conned(const char *, int kind, void *user_data) {
  auto *ctx = static_cast<coctx_t *>(user_data);
  if (!ctx || ctx->dead || !ctx->conned_cb) return;
  ctx->conned_cb(ctx->remote_peerid, kind, ctx->user_data);
}

// The dead test means that a context destroyed or replaced locally does not report a loss when its
// manager goes.
void coctx_on_lost(const char *, int kind, void *user_data) {
  auto *ctx = static_cast<coctx_t *>(user_data);
  if (!ctx || ctx->dead || !ctx->disconn_cb) return;
  ctx->disconn_cb(ctx->remote_peerid, kind, ctx->user_data);
}

coctx_t *_create_connect_ctx(const qvtp_connect_rec_t *rec) {
  if (!rec || !rec->remote_peerid) return nullptr;
  // A peer has one live context. The old one is buried without a call to disconn_cb, and is popped
  // here so that the new one can take its place.
  if (coctx_t *old = pctx_sets_pop(rec->remote_peerid)) {
    TPLOG(LOGLEV_WARN, "remote_peerid:%s conn be existed, will destroy", rec->remote_peerid);
    coctx_bury(old);
  }
  auto *ctx = static_cast<coctx_t *>(calloc(1, sizeof(coctx_t)));
  if (!ctx) {
    TPLOG(LOGLEV_DEBUG, "Error:p_coctx is nil");
    return nullptr;
  }
  ctx->remote_peerid = qvp_pid_ref(rec->remote_peerid);
  if (!ctx->remote_peerid) {
    TPLOG(LOGLEV_DEBUG, "Error:p_coctx->remote_peerid is nil");
    // Nothing else is held yet, so a plain free is enough; later failures go through
    // qvp_connect_ctx_free.
    free(ctx);
    return nullptr;
  }
  ctx->role = rec->role;
  ctx->recv_cb = rec->recv_cb;
  ctx->user_data = rec->user_data;
  ctx->conned_cb = rec->conned_cb;
  ctx->disconn_cb = rec->disconn_cb;
  ctx->own_version = 1;
  ctx->peer_version = 0;
  ctx->timeout = rec->timeout;
  ctx->aes_mode = rec->aes_mode;
  ctx->aes_key_bits = rec->aes_key_bits;
  ctx->iv_size = rec->iv_size;
  ctx->aad_size = rec->aad_size;
  ctx->tag_size = rec->tag_size;
  if (rec->access_token) {
    ctx->access_token = yk_strdup(rec->access_token);
    if (!ctx->access_token) {
      qvp_connect_ctx_free(ctx);
      return nullptr;
    }
  }
  ctx->pmgr = tm_create_new(ctx->remote_peerid, rec->timeout, coctx_on_conned, coctx_on_lost, ctx, ctx);
  if (!ctx->pmgr) {
    TPLOG(LOGLEV_ERROR, "Error:p_coctx->pmgr is nil");
    qvp_connect_ctx_free(ctx);
    return nullptr;
  }
  qvp_funnel_init(&ctx->funnel, 0);
  // Stored last, so that a lookup cannot return a context that is only partly set up.
  if (pctx_sets_set(ctx->remote_peerid, ctx) != 0) {
    qvp_connect_ctx_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // extern "C"
