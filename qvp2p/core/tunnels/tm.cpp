// Tunnel manager: creation, AES set-up, starting and stopping the kinds,
// refresh, deletion, queries, priority and the deferred session callbacks.
#include <stdlib.h>
#include <string.h>

#include "ct_clock.h"
#include "ikcp.h"
#include "ikcp_env.h"
#include "pidpool.h"
#include "qvtp_internal.h"
#include "rpt_client.h"
#include "tm_internal.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_zio.h"
#include "yk_util.h"

extern "C" {
// Holds the four kind numbers as a permutation; tm_tunnel_priority replaces all four entries or
// none.
int g_tunnel_priority[4] = {TUNNEL_LAN, TUNNEL_NPTT, TUNNEL_NPTU, TUNNEL_RELAY};
tm_hndset_t g_thnds[TM_KINDS];
tm_report_ops_t g_tm_report = {
    [](const char *remote, int aeskey_len, int wnd, uint32_t conv, const int32_t *results) {
      // The count follows the pointer: a caller passes its four start results, the callee passes
      // null and so reports a count of 0.
      return qvp_report_send_tunnel_connect(remote, (uint32_t)aeskey_len, wnd, conv, results, results ? 4 : 0);
    },
    [](const char *remote, uint32_t conv, int kind, int state, int byipv6) {
      return qvp_report_send_tunnel_state(remote, conv, kind, state, byipv6);
    },
    qvp_report_send_tunnel_destroy, qvp_report_send_tunnel_traffic};
tm_rand32_fn g_tm_rand32 = nullptr;
}

namespace {

// Moved by explicit ids as well: after a start with id 70, a start that asks for id 0 gets 71.
uint32_t s_last_conv = 0;  // the last conversation id handed out by this process

// The extra reference keeps the block alive while callbacks run. If a callback calls tm_delete,
// refs goes from 2 to 1, the loop ends on deleted, and the tm_unref at the end frees the block.
void on_notify_timer(tphnd_t *, void *user_data) {
  auto *tm = static_cast<tm_mgr_t *>(user_data);
  ++tm->refs;
  // One note at a time: a callback may refresh the session (new notes are
  // appended) or delete the manager (deleted is set, the rest is dropped).
  while (!tm->deleted && tm->note_cnt > 0) {
    // The note is copied and taken out of the queue before the callback runs. The callback may
    // append notes or empty the queue through tm_delete, so a count lowered afterwards would be
    // wrong.
    tm_note_t note = tm->notes[0];
    --tm->note_cnt;
    memmove(tm->notes, tm->notes + 1, sizeof(tm_note_t) * (size_t)tm->note_cnt);
    tm_conn_cb cb = note.state == TM_STATE_CONNECTED ? tm->conned_cb : tm->disconn_cb;
    if (cb) cb(tm->remote_peerid, note.kind, tm->user_data);
  }
  tm_unref(tm);
}

// Leaves the pointer null and the length 0, so a second call does nothing and no stale length
// stays beside a missing key.
void free_secret(uint8_t **key, uint32_t *len) {
  if (*key) {
    memset(*key, 0, *len);
    free(*key);
  }
  *key = nullptr;
  *len = 0;
}

}  // namespace

uint64_t tm_now_ms() { return g_cur_rel_time_ms.load(std::memory_order_relaxed); }
uint32_t tm_now_s() { return g_cur_rel_time_s.load(std::memory_order_relaxed); }
coctx_t *tm_ctx(tm_mgr_t *tm) { return tm ? static_cast<coctx_t *>(tm->coctx) : nullptr; }

// Frees only the block itself; what it owns must already have been released by tm_delete, which
// drops the reference set at creation.
void tm_unref(tm_mgr_t *tm) {
  if (--tm->refs > 0) return;
  free(tm);
}

// Zero means the peer named no window, so the current one stays. Other values are held within 16
// to 4096: 8 becomes 16, 5000 becomes 4096, and 512 passes without a log line.
uint32_t tm_checked_wnd(tm_mgr_t *tm, uint32_t asked, uint32_t cur) {
  if (asked == 0) return cur;
  uint32_t w = asked < 16 ? 16 : asked > 4096 ? 4096 : asked;
  if (w != asked) TPLOG(LOGLEV_WARN, "remote:%s peer window %u moved to %u", tm->remote_peerid, asked, w);
  return w;
}

void tm_log_states(tm_mgr_t *tm) {
  int32_t st[TM_KINDS];
  for (int k = 0; k < TM_KINDS; ++k) st[k] = tm->tunnels[k] ? (int32_t)tm->tunnels[k]->state : TUNNEL_STATE_NOTRUN;
  TPLOG(LOGLEV_INFO, "remote:%s tunnels NPTU:%s RELAY:%s LAN:%s NPTT:%s", tm->remote_peerid,
        tunnel_state_string(st[0]), tunnel_state_string(st[1]), tunnel_state_string(st[2]),
        tunnel_state_string(st[3]));
}

// Session state, as opposed to the state of one tunnel. A repeated state returns early, so a
// second tunnel that connects to a connected session queues no second callback. INIT is stored
// without a note and without touching the channels.
void _tm_update_tmstate(tm_mgr_t *tm, int kind, uint32_t state) {
  if (tm->tm_state == state) {
    TPLOG(LOGLEV_DEBUG, "remote:%s state %u unchanged", tm->remote_peerid, state);
    return;
  }
  tm->tm_state = state;
  tm->state_s = tm_now_s();
  if (state == TM_STATE_INIT) return;
  coctx_t *ctx = tm_ctx(tm);
  if (state == TM_STATE_CONNECTED) {
    TPLOG(LOGLEV_INFO, "notify user: %s connected, by tun: %d %s", tm->remote_peerid, kind,
          qvinner_tunnel_string(kind));
    if (ctx) svm_resume_channels(ctx);
  } else {
    TPLOG(LOGLEV_INFO, "notify user: %s disconnect, by tun: %d %s", tm->remote_peerid, kind,
          qvinner_tunnel_string(kind));
    if (ctx) svm_pause_channels(ctx);
  }
  // With 32 notes waiting, notes 1 to 31 move down to 0 to 30 and the new one is written at index
  // 31.
  if (tm->note_cnt >= TM_NOTES_MAX) {
    // Only the latest changes matter to the owner; the oldest is dropped.
    memmove(tm->notes, tm->notes + 1, sizeof(tm_note_t) * (TM_NOTES_MAX - 1));
    tm->note_cnt = TM_NOTES_MAX - 1;
  }
  tm->notes[tm->note_cnt++] = tm_note_t{(int32_t)state, kind};
  // Delay 0 still leaves the callbacks to the timer, outside this call. The pointer is null once
  // tm_delete has destroyed the timer, and then nothing is armed.
  if (tm->notify_timer) tphnd_refresh(tm->notify_timer, 0);
}

// One connected tunnel settles the answer as false. With no tunnel idle or connecting the session
// is dead at once, also when there are no records. Otherwise the start deadline decides: with
// start_s 100 and a time-out of 5, the result is still false at second 105 and true at 106.
bool _tm_check_all_tunnels_dead(tm_mgr_t *tm) {
  bool working = false;
  for (int k = 0; k < TM_KINDS; ++k) {
    tm_tunnel_t *t = tm->tunnels[k];
    if (!t) continue;
    if (t->state == TUNNEL_STATE_CONNECTED) return false;
    if (t->state == TUNNEL_STATE_INIT || t->state == TUNNEL_STATE_CONNECTING) working = true;
  }
  if (!working) return true;
  if (tm->start_s != 0 && tm->start_s + tm->conn_timeout_s < tm_now_s()) {
    TPLOG(LOGLEV_WARN, "remote %s all tunnels failed", tm->remote_peerid);
    return true;
  }
  return false;
}

// Gives the kind a record in state INIT. An existing record is stopped and reused, so its address
// stays the same for holders of the pointer; only a new record gets latency -1 here.
int _tm_tunnel_ctx_create(tm_mgr_t *tm, int kind) {
  tm_tunnel_t *t = tm->tunnels[kind];
  if (t) {
    if (g_thnds[kind].stop) g_thnds[kind].stop(t);
  } else {
    t = static_cast<tm_tunnel_t *>(calloc(1, sizeof(tm_tunnel_t)));
    if (!t) {
      TPLOG(LOGLEV_ERROR, "Error:pctx is nil");
      return TP_ERR_NOMEM;
    }
    t->latency_ms = -1;
    tm->tunnels[kind] = t;
  }
  t->ptb = tm;
  // A new record is zeroed and thus already INIT, so only a reused one goes through the logged
  // change.
  if (t->state != TUNNEL_STATE_INIT) tm_tunnel_set_state(t, TUNNEL_STATE_INIT);
  // Only the first kind sets the start time. Kinds started later share its deadline instead of
  // pushing it back.
  if (tm->start_s == 0) tm->start_s = tm_now_s();
  return 0;
}

// Ends all tunnels but leaves the started marks alone, so tm_refresh can start the same kinds
// again. The kind's stop needs the live record and therefore runs first; the slot is cleared
// before the free so that it never points to freed memory.
void tunnels_stop(tm_mgr_t *tm) {
  coctx_t *ctx = tm_ctx(tm);
  for (int k = 0; k < TM_KINDS; ++k) {
    tm_tunnel_t *t = tm->tunnels[k];
    if (!t) continue;
    if (g_thnds[k].stop) g_thnds[k].stop(t);
    tm->tunnels[k] = nullptr;
    free(t);
    // The transport knows a tunnel by its kind number, so this call works after the record is
    // gone. It is skipped when the session has no transport block.
    if (ctx && ctx->kcp) ikcp_tunnel_disconnect(ctx->kcp, k);
  }
}

extern "C" {

const char *tunnel_state_string(int state) {
  switch (state) {
    case TUNNEL_STATE_INIT: return "INIT";
    case TUNNEL_STATE_CONNECTING: return "CONNECTING";
    case TUNNEL_STATE_CONNECTED: return "CONNECTED";
    case TUNNEL_STATE_FAIL: return "FAIL";
    case TUNNEL_STATE_NOTRUN: return "NOTRUN";
    default: return "UNKNOWN";
  }
}

int tm_tun_valid(int kind) { return kind >= 0 && kind < TM_KINDS; }

// An invalid kind counts as paused. With a null manager only the global mark is tested, which is
// what cb_tunnel_establish_ack needs before it knows the session.
int tm_tun_paused(tm_mgr_t *tm, int kind) {
  if (!tm_tun_valid(kind)) return 1;
  if (qvinner_tm_tunnel_paused(kind)) return 1;
  return tm && tm->started[kind] == 0;
}

// The record does not store its kind, so the manager's slots are searched for the pointer. A
// record already taken out of its slot gives -1.
int tm_tunnel_kind(const tm_tunnel_t *tunnel) {
  if (!tunnel || !tunnel->ptb) return -1;
  for (int k = 0; k < TM_KINDS; ++k)
    if (tunnel->ptb->tunnels[k] == tunnel) return k;
  return -1;
}

void *tm_coctx(tm_mgr_t *tm) { return tm ? tm->coctx : nullptr; }

// Changes the tunnel only; the session state and its callbacks go through _tm_update_tmstate.
void tm_tunnel_set_state(tm_tunnel_t *tunnel, uint32_t state) {
  if (!tunnel) return;
  tm_mgr_t *tm = tunnel->ptb;
  TPLOG(LOGLEV_INFO, "tunnel:%d state changed %d to %d remote %s", tm_tunnel_kind(tunnel), (int)tunnel->state,
        (int)state, tm ? tm->remote_peerid : "-");
  tunnel->state = state;
  if (state == TUNNEL_STATE_CONNECTING) tunnel->connecting_ms = tm_now_ms();
}

int tm_kind_check_start(const tm_start_params_t *params, const tm_tunnel_t *tunnel) {
  if (!tunnel) {
    TPLOG(LOGLEV_WARN, "Warn:pctx is null");
    return TP_ERR_PARAM;
  }
  if (!params) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return TP_ERR_PARAM;
  }
  if (!params->ptb) {
    TPLOG(LOGLEV_WARN, "Warn:params->ptb is null");
    return TP_ERR_PARAM;
  }
  return 0;
}

int tm_kind_conn_event(tm_mgr_t *tm, const tm_tunnel_t *tunnel, int kind, int event) {
  switch (event) {
    case TPHND_EVT_READABLE:
      // Returning 0 leaves the event to the kind, which still has its own connecting steps to
      // handle.
      if (tunnel->state != TUNNEL_STATE_CONNECTED) return 0;
      tm->canread_notify(tm->remote_peerid, kind, tm);
      return 1;
    case TPHND_EVT_WRITABLE:
      if (tunnel->state != TUNNEL_STATE_CONNECTED) return 0;
      tm->canwrite_notify(tm->remote_peerid, kind, tm);
      return 1;
    case TPHND_EVT_TIMEOUT:
    case TPHND_EVT_ERROR:
      tm->disconnect_notify(tm->remote_peerid, kind, tm);
      return 1;
    default:
      return 0;
  }
}

// Without a key the pointer becomes null and aes_mode keeps the value the record already had,
// whatever key_means_ecb says.
void tm_kind_take_flat_auth(tunswap_t *est, char *access_token, uint8_t *key, size_t key_len, int key_means_ecb) {
  est->access_token = access_token;
  est->aeskey = key_len ? key : nullptr;
  est->aeskey_len = (uint32_t)key_len;
  if (key_means_ecb && est->aeskey_len) est->aes_mode = 1;
}

// The timer is created at the first wait and kept in the record, so later waits only re-arm it and
// a tunnel never holds two.
int tm_kind_wait_signalling(tm_tunnel_t *tunnel, const char *timer_name, void (*cb)(tphnd_t *, void *)) {
  if (ts_conn_state() == QVCS_CONNECTED) return 0;
  if (tunnel->restart_timer) {
    tphnd_refresh(tunnel->restart_timer, 500);
    return 1;
  }
  tp_zio_params_t p{};
  p.name = timer_name;
  p.timeout_ms = 500;
  p.timer_cb = cb;
  p.user_data = tunnel;
  if (tp_zio_create(&p) != 0) {
    TPLOG(LOGLEV_ERROR, "remote:%s %s create failed", tunnel->ptb ? tunnel->ptb->remote_peerid : "-", timer_name);
    // Still 1, because signalling is down and the caller must not go on with its start.
    return 1;
  }
  tunnel->restart_timer = p.hnd;
  return 1;
}

// The rows are copied into g_thnds before the init calls, and later lookups use these copies. The
// result of the priority text is not passed on: an invalid text leaves the previous order and the
// return value is still 0.
int tm_init(int role, const char *order) {
  g_thnds[TUNNEL_NPTU] = udp2p_hndset;
  g_thnds[TUNNEL_RELAY] = tcprelay_hndset;
  g_thnds[TUNNEL_LAN] = tcplan_hndset;
  g_thnds[TUNNEL_NPTT] = nptt_hndset;
  for (int k = 0; k < TM_KINDS; ++k)
    if (g_thnds[k].init) g_thnds[k].init(g_local_peerid, role, cb_tunnel_establish_ack);
  if (order) tm_tunnel_priority(order);
  return 0;
}

int tm_uninit(void) {
  for (int k = 0; k < TM_KINDS; ++k)
    if (g_thnds[k].uninit) g_thnds[k].uninit();
  return 0;
}

// The text is checked completely before anything is written, so a refusal leaves the old order
// whole. Characters after the fourth are ignored.
int tm_tunnel_priority(const char *order) {
  if (!order) return TP_ERR_PARAM;
  int seen = 0;
  for (int i = 0; i < 4; ++i) {
    int k = order[i] - '0';
    // Bit k of seen marks kind k as used. "2013" sets bits 4, 1, 2 and 8 and is accepted; "2213"
    // stops at the second 2; "201" stops at its terminating zero, before anything behind it is
    // read.
    if (order[i] == 0 || k < 0 || k > 3 || (seen & (1 << k))) {
      TPLOG(LOGLEV_WARN, "invalid tunnel priority: %.4s", order);
      return TP_ERR_PARAM;
    }
    seen |= 1 << k;
  }
  for (int i = 0; i < 4; ++i) g_tunnel_priority[i] = order[i] - '0';
  return 0;
}

// Once the block exists, each failure leaves through tm_delete. That works on a half-built manager
// because calloc made the fields not yet set null or zero, and tm_delete tests the pointers it
// releases.
tm_mgr_t *tm_create_new(const char *remote_peerid, int conn_timeout_s, tm_conn_cb conned_cb, tm_conn_cb disconn_cb,
                        void *user_data, void *coctx) {
  auto *tm = static_cast<tm_mgr_t *>(calloc(1, sizeof(tm_mgr_t)));
  if (!tm) {
    TPLOG(LOGLEV_ERROR, "Error:pmgr is nil");
    return nullptr;
  }
  tm->refs = 1;
  tm->remote_peerid = qvp_pid_ref(remote_peerid);
  if (!tm->remote_peerid) {
    TPLOG(LOGLEV_ERROR, "Error:ptb->remote_peerid is nil");
    tm_delete(tm);
    return nullptr;
  }
  tm->local_peerid = g_local_peerid;
  if (!tm->local_peerid) {
    TPLOG(LOGLEV_ERROR, "Error:ptb->local_peerid is nil");
    tm_delete(tm);
    return nullptr;
  }
  tm->connected_notify = _tm_connected_notify;
  tm->disconnect_notify = _tm_disconnect_notify;
  tm->canread_notify = _tm_canread_notify;
  tm->canwrite_notify = _tm_canwrite_notify;
  // A new manager starts in the callee's role, with the remote peer as caller. tm_client_start_all
  // swaps the two when this side places the call.
  tm->tunswap.role = 1;
  tm->tunswap.caller = tm->remote_peerid;
  tm->tunswap.callee = const_cast<char *>(tm->local_peerid);
  tm->tunswap.kcp_wnd = TM_WND_DEFAULT;
  // One parameter record serves all three timers: user_data stays the manager, while name, delay
  // and callback are replaced before each create and the handle is taken from p.hnd after it.
  tp_zio_params_t p{};
  p.name = "tm_rpt_timer";
  p.timeout_ms = TM_REPORT_PERIOD_MS;
  p.timer_cb = on_tm_rpt_timer;
  p.user_data = tm;
  if (tp_zio_create(&p) == 0) tm->rpt_timer = p.hnd;
  p.name = "health_check_timer";
  p.timeout_ms = TM_HEALTH_FIRST_MS;
  p.timer_cb = on_health_check_timer;
  if (tp_zio_create(&p) == 0) tm->health_timer = p.hnd;
  p.name = "tm_notify_timer";
  // No delay is given because there is nothing to deliver yet; _tm_update_tmstate arms the timer
  // when it queues a note.
  p.timeout_ms = -1;
  p.timer_cb = on_notify_timer;
  if (tp_zio_create(&p) == 0) tm->notify_timer = p.hnd;
  if (!tm->rpt_timer || !tm->health_timer || !tm->notify_timer) {
    TPLOG(LOGLEV_ERROR, "remote:%s timers cannot be created", remote_peerid);
    tm_delete(tm);
    return nullptr;
  }
  tm->tm_state = TM_STATE_INIT;
  tm->last_check_ms = tm_now_ms();
  // At least 5 seconds: 3 becomes 5 and 30 stays 30. The comparison is signed, so a negative value
  // also becomes 5 instead of a huge unsigned one.
  tm->conn_timeout_s = conn_timeout_s > 5 ? (uint32_t)conn_timeout_s : 5;
  tm->conned_cb = conned_cb;
  tm->disconn_cb = disconn_cb;
  tm->user_data = user_data;
  tm->coctx = coctx;
  // The global pause marks are copied at this moment. A kind paused now is left out by
  // tm_client_start_all until tm_client_start_tunnel sets its started mark.
  for (int k = 0; k < TM_KINDS; ++k) tm->started[k] = qvinner_tm_tunnel_paused(k) ? 0 : 1;
  return tm;
}

// The old mode and key go first, so a refused or failed call leaves the session with mode 0 and no
// key, not with the previous ones. The settings take effect when cli_ack creates a transport
// block; a block that already exists is not changed.
int tm_client_set_auth_info(tm_mgr_t *tm, int mode, int bits, int iv, int aad, int tag) {
  if (!tm) return TP_ERR_PARAM;
  tm->tunswap.aes_mode = 0;
  free_secret(&tm->tunswap.aeskey, &tm->tunswap.aeskey_len);
  if (mode != 1 && mode != 2) return 0;
  if (bits != 128 && bits != 192 && bits != 256) {
    TPLOG(LOGLEV_WARN, "remote:%s, invalid ksize:%d", tm->remote_peerid, bits);
    return TP_ERR_PARAM;
  }
  // Only GCM has sizes to check. They are stored after the check has passed, and before the key is
  // allocated.
  if (mode == 2) {
    if (ikcp_aes_params_check(2, bits / 8, iv, aad, tag) != 0) {
      TPLOG(LOGLEV_WARN, "remote %s, invalid iv:%d, aad:%d, tag:%d", tm->remote_peerid, iv, aad, tag);
      return TP_ERR_PARAM;
    }
    tm->tunswap.iv_size = (uint32_t)iv;
    tm->tunswap.aad_size = (uint32_t)aad;
    tm->tunswap.tag_size = (uint32_t)tag;
  }
  auto *key = static_cast<uint8_t *>(malloc((size_t)bits / 8));
  if (!key) {
    TPLOG(LOGLEV_ERROR, "remote:%s set aeskey[%d] fail", tm->remote_peerid, bits / 8);
    return TP_ERR_NOMEM;
  }
  // The key is drawn afresh in each successful call, bits / 8 bytes long: 256 bits give 32 bytes.
  yk_rand_bytes(0, key, bits / 8);
  tm->tunswap.aeskey = key;
  tm->tunswap.aeskey_len = (uint32_t)bits / 8;
  tm->tunswap.aes_mode = (uint32_t)mode;
  return 0;
}

int tm_client_start_tunnel(tm_mgr_t *tm, int kind) {
  if (!tm || !tm_tun_valid(kind)) return TP_ERR_PARAM;
  // The mark is set before the kind starts because cli_ack refuses answers for a kind that is not
  // started. It stays set when the start fails.
  tm->started[kind] = 1;
  if (!g_thnds[kind].start) return TP_ERR_NOFUNC;
  int ret = _tm_tunnel_ctx_create(tm, kind);
  if (ret != 0) return ret;
  tm_start_params_t params{tm};
  return g_thnds[kind].start(&params, tm->tunnels[kind], kind, tm);
}

int tm_client_stop_tunnel(tm_mgr_t *tm, int kind) {
  if (!tm) return 0;
  TPLOG(LOGLEV_INFO, "remote:%s stop tunnel:%d", tm->remote_peerid, kind);
  if (tm_tun_valid(kind)) {
    // Clearing the mark first means a late answer for this kind is refused with TM_ERR_PAUSED by
    // cli_ack.
    tm->started[kind] = 0;
    _tm_disconnect_notify_impl(tm, kind);
  }
  return 0;
}

int tm_client_start_all(tm_mgr_t *tm, const char *token, uint32_t conv) {
  if (!tm) return TP_ERR_PARAM;
  // A null or empty token keeps the stored one, which tm_refresh relies on. The copy is made
  // before the old token is released, so a failed allocation loses nothing and the argument may
  // even be the stored token itself.
  if (token && *token) {
    char *copy = yk_strdup(token);
    if (!copy) {
      TPLOG(LOGLEV_ERROR, "Error:ptb->tunswap.access_token is nil");
      return TP_ERR_NOMEM;
    }
    if (tm->tunswap.access_token) {
      memset(tm->tunswap.access_token, 0, strlen(tm->tunswap.access_token));
      free(tm->tunswap.access_token);
    }
    tm->tunswap.access_token = copy;
  }
  // Without a given id the first call takes the clock in seconds and later ones count on from the
  // last id, for example 5000 and then 5001. After 4294967295 the sum wraps to 0, and the next
  // line turns that into 1.
  if (conv == 0) conv = s_last_conv ? s_last_conv + 1 : tm_now_s();
  if (conv == 0) conv = 1;
  s_last_conv = conv;
  tm->tunswap.kcp_conv = conv;
  tm->tunswap.caller = const_cast<char *>(tm->local_peerid);
  tm->tunswap.callee = tm->remote_peerid;
  tm->tunswap.role = 0;
  int32_t res[TM_KINDS];
  for (int k = 0; k < TM_KINDS; ++k) res[k] = tm_tun_paused(tm, k) ? TM_START_PAUSED : tm_client_start_tunnel(tm, k);
  // A report that cannot be queued is only logged; it does not affect the result of the start.
  if (g_tm_report.connect) {
    int r = g_tm_report.connect(tm->remote_peerid, (int)tm->tunswap.aeskey_len, 0, conv, res);
    if (r != 0) TPLOG(LOGLEV_WARN, "remote:%s OnConnect report not queued: %d", tm->remote_peerid, r);
  }
  // One started kind is enough: results -999, 0, 2011, 2011 give 0. If none started, the NPTU
  // result stands for all, and that may be TM_START_PAUSED.
  for (int k = 0; k < TM_KINDS; ++k)
    if (res[k] == 0) return 0;
  TPLOG(LOGLEV_WARN, "remote %s tcplan_ret=%d, udp2p_ret=%d, tcprelay_ret=%d, nptt_ret=%d", tm->remote_peerid,
        res[TUNNEL_LAN], res[TUNNEL_NPTU], res[TUNNEL_RELAY], res[TUNNEL_NPTT]);
  return res[TUNNEL_NPTU];
}

// Runs the call setup again under the same conversation id. The transport block and the agreed
// eigen survive, unless the peer reported another incarnation of the session. The tunnels are
// stopped first, while the block they are registered with still exists.
int tm_refresh(tm_mgr_t *tm) {
  if (!tm) return TP_ERR_PARAM;
  tunnels_stop(tm);
  if (tm->err_code == TM_ERR_SESSION_RECREATED) {
    TPLOG(LOGLEV_WARN, "remote:%s session re-created tm.err=%d", tm->remote_peerid, (int)tm->err_code);
    coctx_t *ctx = tm_ctx(tm);
    if (ctx && ctx->kcp) {
      ikcp_t *kcp = ctx->kcp;
      // The context lets go of the block before it is released, so nothing that looks through the
      // context can find a block being destroyed.
      ctx->kcp = nullptr;
      ikcp_release(kcp);
    }
    // Zero means no eigen agreed, so cli_ack takes over whatever the next valid answer carries.
    tm->tunswap.conv_eigen = 0;
  }
  // A zero start time lets the first kind open a new deadline, and the zeroed rid entries below
  // let cli_ack pass answers until a new attempt has its own id.
  tm->start_s = 0;
  tm->err_code = 0;
  tm->tm_state = TM_STATE_INIT;
  tm->state_s = tm_now_s();
  tm->last_check_ms = tm_now_ms();
  memset(tm->rid, 0, sizeof tm->rid);
  return tm_client_start_all(tm, nullptr, tm->tunswap.kcp_conv);
}

// The order matters. The destroy report needs the peer id, so it precedes the return of the pool
// reference. The timers go before the tunnels because their callbacks take this manager, and the
// tunnels stop while the id is still there for log lines.
void tm_delete(tm_mgr_t *tm) {
  if (!tm) return;
  TPLOG(LOGLEV_INFO, "pmgr=%p, remote:%s safedel", (void *)tm, tm->remote_peerid ? tm->remote_peerid : "-");
  if (tm->remote_peerid && g_tm_report.destroy) g_tm_report.destroy(tm->remote_peerid, tm->tunswap.kcp_conv);
  // Together with the emptied queue this ends a running on_notify_timer loop after the current
  // callback.
  tm->deleted = 1;
  tm->note_cnt = 0;
  if (tm->health_timer) tphnd_destroy(tm->health_timer);
  if (tm->rpt_timer) tphnd_destroy(tm->rpt_timer);
  if (tm->notify_timer) tphnd_destroy(tm->notify_timer);
  tm->health_timer = tm->rpt_timer = tm->notify_timer = nullptr;
  tunnels_stop(tm);
  if (tm->remote_peerid) qvp_pid_unref(tm->remote_peerid);
  tm->remote_peerid = nullptr;
  // Both point to ids held elsewhere, the pooled remote id and the local id, so they are cleared
  // and not freed.
  tm->tunswap.caller = tm->tunswap.callee = nullptr;
  free_secret(&tm->tunswap.aeskey, &tm->tunswap.aeskey_len);
  if (tm->tunswap.access_token) {
    memset(tm->tunswap.access_token, 0, strlen(tm->tunswap.access_token));
    free(tm->tunswap.access_token);
    tm->tunswap.access_token = nullptr;
  }
  // Frees the block now, or leaves that to on_notify_timer when the deletion came from one of its
  // callbacks.
  tm_unref(tm);
}

int tm_ready(tm_mgr_t *tm) { return tm && tm->tm_state == TM_STATE_CONNECTED; }

// On TP_ERR_NOTREADY out is left untouched, so the caller must check the result before reading it.
int tm_tunnel_get_status(tm_mgr_t *tm, int kind, int32_t out[2]) {
  if (!tm || !tm_tun_valid(kind) || !tm->tunnels[kind]) return TP_ERR_NOTREADY;
  out[0] = (int32_t)tm->tunnels[kind]->state;
  out[1] = tm->tunnels[kind]->latency_ms;
  return 0;
}

int tm_tunnel_errocde(tm_mgr_t *tm) { return tm ? (int)tm->err_code : 0; }

}  // extern "C"
