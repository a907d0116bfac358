// The posted exported calls: their argument checks on the calling thread, and
// the worker functions of the calls whose work lives in the API itself
// (signalling state and refresh, random remote, connective report).
//
// Every call checks, in order: started (QVP_ERR_NOT_INITED); network type for
// the network calls (QVP_ERR_NO_NET); arguments (QVP_ERR_PARAM,
// QVP_ERR_MSG_TOO_LONG); then it posts.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "ikcp.h"
#include "qvtp_internal.h"
#include "qvtp_seams.h"
#include "tp_errors.h"
#include "tp_log.h"

namespace {

// This is only a quick early answer, because a stop may begin right after it. qvtp_post_function
// checks the state again at its gate, so a relaxed load is enough here.
bool started() { return g_qvtp_state.load(std::memory_order_relaxed) == QVTP_STARTED; }

// Type 0 means no network. The word starts at 2, so the network calls pass this check until
// qvp_set_netype(0) is called.
bool netype_none() {
  if (g_cur_netype.load(std::memory_order_relaxed) != 0) return false;
  TPLOG(LOGLEV_WARN, "cur netype is none, do nothing.");
  return true;
}

bool kind_ok(int kind) { return kind >= TUNNEL_NPTU && kind <= TUNNEL_NPTT; }
// Port 0 passes, so a caller that needs a real port has to check further, as
// qvd_add_service_forward does with its lower bound of 1.
bool port_ok(int32_t port) { return port >= 0 && port <= 65535; }

// inet_pton accepts numeric addresses only. A host name such as localhost is refused, and no name
// lookup can block the calling thread.
bool ipv4_ok(const char *host) {
  struct in_addr a;
  return host && inet_pton(AF_INET, host, &a) == 1;
}

// Null is no token; otherwise at most 1024 printable ASCII characters.
bool token_ok(const char *t) {
  if (!t) return true;
  // Looking one character past the limit is enough to tell a full token from one that is too long:
  // a 5000-character token gives 1025 here and is refused without being scanned to its end.
  size_t n = strnlen(t, QVTP_TOKEN_MAX + 1);
  if (n > QVTP_TOKEN_MAX) return false;
  // Bytes from 0x80 up fail on either kind of char: signed, they are negative and below 0x20;
  // unsigned, they are above 0x7e. An empty token has nothing to check and passes.
  for (size_t i = 0; i < n; ++i)
    if (t[i] < 0x20 || t[i] > 0x7e) return false;
  return true;
}

// With mode 0 the sizes are not looked at, so a caller may leave anything in them. Modes 1 and 2
// need one of the three AES key lengths, and other modes are refused.
bool aes_ok(int32_t mode, int32_t bits, int32_t iv, int32_t aad, int32_t tag) {
  if (mode == 0) return true;
  if (mode != 1 && mode != 2) return false;
  if (bits != 128 && bits != 192 && bits != 256) return false;
  // Mode 1 ignores the iv, aad and tag sizes. Mode 2 has them checked by ikcp, which gets the key
  // size in bytes: 256 bits become 32.
  return mode == 1 || ikcp_aes_params_check(2, bits / 8, iv, aad, tag) == 0;
}

// Logs the name of the argument and returns the code, so that a check and its exit fit in one
// return statement.
int param_error(const char *what) {
  TPLOG(LOGLEV_WARN, "Warn:bad argument: %s", what);
  return QVP_ERR_PARAM;
}

// ---- worker functions of the API's own calls ----

struct state_rec {
  int32_t state;
  notice_t notice;
};

void qvtp_sip_state(void *arg) {
  auto *r = static_cast<state_rec *>(arg);
  int s = ts_get_state();
  // Callers see just three values: connected, failed, or 0 for whatever else the signalling module
  // reports.
  r->state = s == QVCS_CONNECTED || s == QVCS_FAIL ? s : 0;
  // The result must be in the record before this call. It wakes the poster, whose stack holds the
  // record, so nothing may touch r afterwards.
  qvtp_call_done(&r->notice, 0);
}

// For calls that pass nothing in and get nothing back but a code.
struct void_rec {
  notice_t notice;
};

void qvtp_sip_refresh(void *arg) {
  auto *r = static_cast<void_rec *>(arg);
  TPLOG(LOGLEV_INFO, "begin refresh");
  qvtp_call_done(&r->notice, qvi_refresh());
}

struct random_rec {
  qvp_remote_cb cb;
  void *user_data;
  notice_t notice;
};

// Sends the request and answers the poster at once; the peer id comes later through the callback,
// on the worker. A return of 0 from the exported call therefore means sent, not found.
void qvtp_query_random_remote(void *arg) {
  auto *r = static_cast<random_rec *>(arg);
  qvp_remote_cb cb = r->cb;
  void *ud = r->user_data;
  int ret = ts_send_GetRandomRemoteReq(nullptr);
  // Only a request that was sent enters the table, so after a failed send the callback is not
  // called and the returned code is the whole answer. g_ts_rid is read directly after the send,
  // before another request on this thread can replace it.
  if (ret == 0) qvtp_add_random_remote_request(g_ts_rid, cb, ud);
  qvtp_call_done(&r->notice, ret);
}

// The report is copied by value, but its remote_peerid still points at the caller's string. That
// holds because the caller waits until the notice is signalled.
struct report_rec {
  qvp_connective_report_t report;
  notice_t notice;
};

void qvtp_connective_report(void *arg) {
  auto *r = static_cast<report_rec *>(arg);
  const qvp_connective_report_t &p = r->report;
  int ret = ts_send_Tcp2pReportReq(p.remote_peerid, (uint32_t)p.local_port_type, (uint32_t)p.remote_port_type,
                                   (uint32_t)p.success, (uint32_t)p.tunnel_kind);
  // The table keeps its own std::string of the peer id, for the log line of a failed answer, so
  // the caller's string need not outlive the call.
  if (ret == 0) qvtp_add_connective_report_request(g_ts_rid, p.remote_peerid);
  qvtp_call_done(&r->notice, ret);
}

// ---- shared bodies ----

int post_connect(const char *id, const char *token, int32_t timeout, int32_t role, int32_t option, int32_t aes_mode,
                 int32_t bits, int32_t iv, int32_t aad, int32_t tag, qvp_conn_cb conned, qvp_conn_cb disconn,
                 qvp_recv_cb recv, void *ud, qvtp_worker_fn fn) {
  // The values follow the field order of qvtp_connect_rec_t, so a new field there must be matched
  // here. The record holds bare pointers into the caller's data and stays valid because the post
  // returns only once the worker has answered.
  qvtp_connect_rec_t r{id,   token, timeout, role,    option, aes_mode, bits, iv,
                       aad,  tag,   conned,  disconn, recv,   ud,       {}};
  return qvtp_post_function(fn, &r, &r.notice);
}

// A null id switches the kind for the whole process through g_tunnel_paused. That is a direct
// write to an atomic, so it needs no worker and works before the start. With an id the change
// belongs to one peer and is posted.
int switch_tunnel(const char *id, int kind, int on) {
  if (!kind_ok(kind)) return param_error("tunnel kind");
  if (!id) {
    if (on)
      qvinner_tm_restore_tunnel(kind);
    else
      qvinner_tm_pause_tunnel(kind);
    return 0;
  }
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!qvtp_peerid_ok(id)) return param_error("remote_peerid");
  qvtp_switch_rec_t r{id, kind, on, {}};
  return qvtp_post_function(qvtp_switch_tunnel_onoff, &r, &r.notice);
}

int send_msg(const char *id, const void *data, int len) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (netype_none()) return QVP_ERR_NO_NET;
  if (!qvtp_peerid_ok(id)) return param_error("remote_peerid");
  if (!data || len <= 0) return param_error("message");
  // The limit itself is excluded: 16383 bytes pass and 16384 are refused.
  if (len >= QVTP_MSG_MAX) {
    TPLOG(LOGLEV_WARN, "Warn:message of %d bytes is too long", len);
    return QVP_ERR_MSG_TOO_LONG;
  }
  // The message is not copied here; the record points at the caller's buffer, which must stay
  // unchanged until the call returns.
  qvtp_send_rec_t r{id, data, len, {}};
  return qvtp_post_function(qvtp_send_msg, &r, &r.notice);
}

bool mapping_ok(const qvc_mapping_t *m) {
  // A dst_port of 0 leaves dst_host unchecked, so it may be null then. With any other port the
  // host must be an IPv4 literal.
  return m && qvtp_peerid_ok(m->remote_peerid) && port_ok(m->listen_port) && port_ok(m->dst_port) &&
         (m->dst_port == 0 || ipv4_ok(m->dst_host));
}

}  // namespace

bool qvtp_peerid_ok(const char *id) {
  if (!id) return false;
  // Reads at most 64 characters, so an unterminated or huge string is not followed further. A
  // length of 63 passes; 0 and 64 do not.
  size_t n = strnlen(id, QVTP_PEERID_MAX + 1);
  if (n == 0 || n > QVTP_PEERID_MAX) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = id[i];
    // Explicit ranges rather than isalnum keep the answer independent of the locale and well
    // defined for negative char values.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- general calls ----

extern "C" int qvp_sip_state(int32_t *state) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!state) return param_error("state");
  state_rec r{};
  int ret = qvtp_post_function(qvtp_sip_state, &r, &r.notice);
  // The caller's variable is written only on success; after an error it keeps its old value.
  if (ret == 0) *state = r.state;
  return ret;
}

extern "C" int qvp_sip_refresh(void) {
  if (!started()) return QVP_ERR_NOT_INITED;
  void_rec r{};
  return qvtp_post_function(qvtp_sip_refresh, &r, &r.notice);
}

extern "C" int qvp_peer_info(const char *remote_peerid, qvp_peer_info_t *info) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!qvtp_peerid_ok(remote_peerid)) return param_error("remote_peerid");
  if (!info) return param_error("info");
  qvtp_conninfo_rec_t r{remote_peerid, info, {}};
  return qvtp_post_function(qvtp_query_conninfo, &r, &r.notice);
}

extern "C" int qvp_peer_count(int32_t *count) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!count) return param_error("count");
  // The leading 0 asks for the count alone, where qvp_all_peers_info passes 1 to get the array
  // too.
  qvtp_allinfo_rec_t r{0, 0, nullptr, {}};
  int ret = qvtp_post_function(qvtp_query_all_conninfo, &r, &r.notice);
  // Whatever array the worker leaves in the record is the poster's to free, on failure as well;
  // free accepts null.
  free(r.array);
  if (ret == 0) *count = r.count;
  return ret;
}

// On entry *count is the room in infos, on success the number of entries written. An error leaves
// both untouched.
extern "C" int qvp_all_peers_info(qvp_peer_info_t *infos, int32_t *count) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!infos || !count || *count <= 0) return param_error("infos or count");
  qvtp_allinfo_rec_t r{1, 0, nullptr, {}};
  int ret = qvtp_post_function(qvtp_query_all_conninfo, &r, &r.notice);
  if (ret == 0) {
    // Extra peers are cut off silently: with room for 4 and 7 peers known, 4 entries are copied
    // and *count becomes 4. If the worker gave a count but no array, *count becomes 0, so the
    // caller never reads unfilled entries.
    int32_t n = r.count < *count ? r.count : *count;
    if (n > 0 && r.array) memcpy(infos, r.array, sizeof *infos * (size_t)n);
    *count = r.array || n == 0 ? n : 0;
  }
  free(r.array);
  return ret;
}

extern "C" int qvp_get_random_remote(qvp_remote_cb cb, void *user_data) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!cb) return param_error("callback");
  random_rec r{cb, user_data, {}};
  return qvtp_post_function(qvtp_query_random_remote, &r, &r.notice);
}

extern "C" int qvp_connective_report(const qvp_connective_report_t *report) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!report || !qvtp_peerid_ok(report->remote_peerid)) return param_error("report");
  if (!kind_ok(report->tunnel_kind)) return param_error("tunnel kind");
  report_rec r{*report, {}};
  return qvtp_post_function(qvtp_connective_report, &r, &r.notice);
}

extern "C" int qvp_pause_tunnel(const char *remote_peerid, int kind) { return switch_tunnel(remote_peerid, kind, 0); }
extern "C" int qvp_resume_tunnel(const char *remote_peerid, int kind) { return switch_tunnel(remote_peerid, kind, 1); }

extern "C" int qvp_send_msg(const char *remote_peerid, const void *data, int len) {
  return send_msg(remote_peerid, data, len);
}

// The second argument is accepted and ignored; the call behaves exactly like qvp_send_msg.
extern "C" int qvp_send_msg2(const char *remote_peerid, int, const void *data, int len) {
  return send_msg(remote_peerid, data, len);
}

extern "C" int qvp_destroy(const char *remote_peerid) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!qvtp_peerid_ok(remote_peerid)) return param_error("remote_peerid");
  qvtp_peer_rec_t r{remote_peerid, {}};
  return qvtp_post_function(qvtp_destroy, &r, &r.notice);
}

extern "C" int qvp_set_speed_limit(const qvp_speed_limit_t *limit) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!limit || !qvtp_peerid_ok(limit->remote_peerid)) return param_error("speed limit");
  // The multiplication is done in 64 bits because it can pass the int32 range: 2097152 * 1024 is
  // 2147483648, one above the maximum, and is cut to 2147483647. Zero and negative speeds both
  // become 0.
  int64_t bps = limit->speed <= 0 ? 0 : (int64_t)limit->speed * 1024;
  if (bps > QVTP_SPEED_MAX) bps = QVTP_SPEED_MAX;
  qvtp_speed_rec_t r{limit->remote_peerid, (int32_t)bps, {}};
  return qvtp_post_function(qvtp_set_speed_limit, &r, &r.notice);
}

extern "C" int qvp_reset_local_peerid(const char *new_peerid) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!qvtp_peerid_ok(new_peerid)) return param_error("new_peerid");
  qvtp_peer_rec_t r{new_peerid, {}};
  return qvtp_post_function(qvtp_reset_local_peerid, &r, &r.notice);
}

// ---- callee ----

extern "C" int qvd_accept(const qvd_accept_params_t *p) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!p || !qvtp_peerid_ok(p->remote_peerid)) return param_error("accept");
  return post_connect(p->remote_peerid, nullptr, p->timeout, 1, 0, 0, 0, 0, 0, 0, p->conned_cb, p->disconn_cb,
                      p->recv_cb, p->user_data, qvtp_accept);
}

extern "C" int qvd_add_service_forward(const qvd_forward_t *fwd) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!fwd) return param_error("forward");
  // The port is checked only when a host is given; with a null host it goes to the worker as it
  // is.
  if (fwd->host && (!ipv4_ok(fwd->host) || fwd->port < 1 || fwd->port > 65535)) return param_error("forward target");
  qvtp_forward_rec_t r{fwd->host, fwd->port, fwd->filter_cb, fwd->filter_data, {}};
  return qvtp_post_function(qvd_start_service_forward, &r, &r.notice);
}

extern "C" int qvd_del_service_forward(void) {
  if (!started()) return QVP_ERR_NOT_INITED;
  qvtp_forward_rec_t r{nullptr, 0, nullptr, nullptr, {}};
  return qvtp_post_function(qvd_stop_service_forward, &r, &r.notice);
}

// ---- caller ----

extern "C" int qvc_connect(const qvc_connect_v1_params_t *p) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (netype_none()) return QVP_ERR_NO_NET;
  if (!p || !qvtp_peerid_ok(p->remote_peerid)) return param_error("connect");
  if (!token_ok(p->access_token)) return param_error("access_token");
  // This older call has no AES fields of its own and uses the configured size: 256 gives mode 1
  // with 256 bits, 0 gives mode 0.
  int32_t bits = g_qvtp_aes_size.load(std::memory_order_relaxed);
  return post_connect(p->remote_peerid, p->access_token, p->timeout, 0, 0, bits > 0 ? 1 : 0, bits, 0, 0, 0,
                      p->conned_cb, p->disconn_cb, p->recv_cb, p->user_data, qvtp_connect);
}

extern "C" int qvc_connect_v2(const qvc_connect_params_t *p) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (netype_none()) return QVP_ERR_NO_NET;
  if (!p || !qvtp_peerid_ok(p->remote_peerid)) return param_error("connect");
  if (!token_ok(p->access_token)) return param_error("access_token");
  if (!aes_ok(p->aes_mode, p->aes_key_bits, p->iv_size, p->aad_size, p->tag_size)) return param_error("aes");
  return post_connect(p->remote_peerid, p->access_token, p->timeout, 0, 0, p->aes_mode, p->aes_key_bits, p->iv_size,
                      p->aad_size, p->tag_size, p->conned_cb, p->disconn_cb, p->recv_cb, p->user_data, qvtp_connect);
}

extern "C" int qvc_refresh(const char *remote_peerid) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (netype_none()) return QVP_ERR_NO_NET;
  if (!qvtp_peerid_ok(remote_peerid)) return param_error("remote_peerid");
  // Uses the same worker function as a connect, told apart by option 1. The null callbacks and
  // zero timeout carry no new settings.
  return post_connect(remote_peerid, nullptr, 0, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                      qvtp_connect);
}

extern "C" int qvc_reconnect(const qvc_reconnect_params_t *p) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (netype_none()) return QVP_ERR_NO_NET;
  if (!p || !qvtp_peerid_ok(p->remote_peerid)) return param_error("reconnect");
  qvtp_reconnect_rec_t r{p->remote_peerid, p->timeout, p->conned_cb, p->disconn_cb, p->recv_cb, p->user_data, {}};
  return qvtp_post_function(qvtp_reconnect, &r, &r.notice);
}

extern "C" int qvc_add_service_mapping(qvc_mapping_t *mapping) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!mapping_ok(mapping)) return param_error("mapping");
  // The worker gets the caller's own structure, not a copy as in qvc_del_service_mapping, which is
  // why the parameter is not const.
  qvtp_mapping_rec_t r{mapping, {}};
  return qvtp_post_function(qvc_start_service_mapping, &r, &r.notice);
}

extern "C" int qvc_del_service_mapping(const qvc_mapping_t *mapping) {
  if (!started()) return QVP_ERR_NOT_INITED;
  if (!mapping_ok(mapping)) return param_error("mapping");
  // The worker reads the record only; the copy keeps the caller's const.
  qvc_mapping_t copy = *mapping;
  qvtp_mapping_rec_t r{&copy, {}};
  return qvtp_post_function(qvc_stop_service_mapping, &r, &r.notice);
}
