// The handlers of the control API's paths. Each reads its query fields in a
// fixed order (which decides the error a request with several faults gets),
// makes the access check where the path changes state, calls the exported
// API and answers with one JSON object.
#include <cstdlib>
#include <cstring>

#include "httpsrv.h"
#include "httpsrv_json.h"
#include "httpsrv_query.h"
#include "qvch.h"
#include "qvch_opts.h"
#include "qvp2p_api.h"

namespace {

// Maps a request path to a handler that turns query fields into a call of the exported API and its
// result into a JSON reply. The route table at the end is the only link between paths and
// handlers. Helpers such as need_peer, get_int and the access check send the error reply
// themselves when they fail, so a handler must return at once or a second reply would follow.
// Version, peer info and SIP state are answered without an access check. Field values live in
// stack buffers of the handler, and the API structures point into them during the call.
constexpr int kBadParam = QVP_ERR_PARAM;
constexpr int32_t kMaxPort = 65535;  // highest TCP port a mapping can listen on

struct Field {
  char v[QVCH_QVAL_MAX];
  bool present = false;
};

// Only a parser result of 1 counts as present. A missing field, an empty value and a refused query
// all give false, and v is then "".
bool get(const char *query, const char *name, Field *f) {
  f->present = httpsrv_parse_query_field(query, name, f->v) == 1;
  return f->present;
}

// An integer field with its default; false after the "<name> invalid" reply.
bool get_int(httpsrv_conn_t *c, const char *query, const char *name, int32_t *out) {
  // A missing or empty field gives 0 and leaves *out alone, so the caller's initial value serves
  // as the default.
  if (httpsrv_parse_int32_query_field(query, name, out) >= 0) return true;
  char msg[64];
  // msg has room for a name of at most 55 characters: " invalid" takes 8 and the final zero 1.
  std::strcpy(msg, name);
  std::strcat(msg, " invalid");
  httpsrv_req_done(c, kBadParam, msg);
  return false;
}

// The remote peer id, or false after the "remote_peerid miss" reply.
bool need_peer(httpsrv_conn_t *c, const char *query, Field *id) {
  if (get(query, "remote_peerid", id)) return true;
  httpsrv_req_done(c, kBadParam, "remote_peerid miss");
  return false;
}

// The API's code goes into the reply unchanged; only the text is reduced to two cases.
void result(httpsrv_conn_t *c, int ret) { httpsrv_req_done(c, ret, ret == 0 ? "succ" : "failed"); }

void hnd_version(httpsrv_conn_t *c, const httpkg_t *, const char *) {
  char v[64] = {0};
  qvp_version(v);
  char body[QVCH_JSON_MAX];
  int n = httpsrv_reply_json_fmt(body, HSJ_INT, "result", 0, HSJ_STR, "version", v, HSJ_END);
  httpsrv_reply(c, body, n);
}

void hnd_peerinfo(httpsrv_conn_t *c, const httpkg_t *, const char *query) {
  Field id;
  if (!need_peer(c, query, &id)) return;
  qvp_peer_info_t info{};
  int ret = qvp_peer_info(id.v, &info);
  if (ret != 0) return httpsrv_req_done(c, ret, "qvp_peer_info failed");
  char body[QVCH_JSON_MAX];
  // Each HSJ_INT makes the callee take one int from the argument list, so type, key and value must
  // stay in step and HSJ_END must close the list. A body that is too long gives -1, which
  // httpsrv_reply turns into the bare 500.
  int n = httpsrv_reply_json_fmt(
      body, HSJ_INT, "result", 0, HSJ_INT, "nptu", info.state[TUNNEL_NPTU], HSJ_INT, "nptt", info.state[TUNNEL_NPTT],
      HSJ_INT, "lan", info.state[TUNNEL_LAN], HSJ_INT, "relay", info.state[TUNNEL_RELAY], HSJ_INT, "send_kbps",
      info.send_speed, HSJ_INT, "recv_kbps", info.recv_speed, HSJ_INT, "errcode", info.errcode, HSJ_INT,
      "nptu_latency", info.latency[TUNNEL_NPTU], HSJ_INT, "nptt_latency", info.latency[TUNNEL_NPTT], HSJ_INT,
      "lan_latency", info.latency[TUNNEL_LAN], HSJ_INT, "relay_latency", info.latency[TUNNEL_RELAY], HSJ_END);
  httpsrv_reply(c, body, n);
}

void hnd_sipstate(httpsrv_conn_t *c, const httpkg_t *, const char *) {
  int32_t state = 0;
  int ret = qvp_sip_state(&state);
  if (ret != 0) return httpsrv_req_done(c, ret, "qvp_sip_state failed");
  static const char *const kNames[] = {"QVCS_INIT", "QVCS_CONNECTED", "QVCS_FAIL"};
  // The range test guards the table index; a further state needs both a new name and a higher
  // bound.
  const char *name = state >= 0 && state <= 2 ? kNames[state] : "QVCS_UNKNOWN";
  char body[QVCH_JSON_MAX];
  int n = httpsrv_reply_json_fmt(body, HSJ_INT, "result", 0, HSJ_INT, "state", state, HSJ_STR, "msg", name, HSJ_END);
  httpsrv_reply(c, body, n);
}

void hnd_limit_speed(httpsrv_conn_t *c, const httpkg_t *req, const char *query) {
  Field id;
  if (!need_peer(c, query, &id)) return;
  // The peer id is read first so that the access check can log it. A request without an id
  // therefore gets "remote_peerid miss" even when its credentials are wrong.
  if (httpsrv_hnd_basic_auth(c, req, id.v) != 0) return;
  int32_t speed = 0;
  if (!get_int(c, query, "speed_kbps", &speed)) return;
  qvp_speed_limit_t lim{id.v, speed};
  result(c, qvp_set_speed_limit(&lim));
}

void hnd_connect_add(httpsrv_conn_t *c, const httpkg_t *req, const char *query) {
  Field id, token;
  if (!need_peer(c, query, &id)) return;
  if (httpsrv_hnd_basic_auth(c, req, id.v) != 0) return;
  get(query, "access_token", &token);
  // These values hold for fields left out: 30 for the timeout, no AES, and 12, 0 and 16 for the
  // iv, aad and tag sizes.
  int32_t timeout = 30, mode = 0, key = 0, iv = 12, aad = 0, tag = 16;
  // The chain stops at the first bad field, so exactly one "invalid" reply is sent and its order
  // decides which field is named.
  if (!get_int(c, query, "timeout", &timeout) || !get_int(c, query, "aesmode", &mode) ||
      !get_int(c, query, "aeskey", &key) || !get_int(c, query, "aesiv", &iv) || !get_int(c, query, "aesaad", &aad) ||
      !get_int(c, query, "aestag", &tag))
    return;
  // Small and negative timeouts are raised, not refused: timeout=2 connects with 5.
  if (timeout < 5) timeout = 5;
  if (mode < 0 || mode > 2) return httpsrv_req_done(c, kBadParam, "aesmode invalid");
  // The key size matters only with a mode set: aesmode=0 with aeskey=99 is accepted and the 99
  // dropped, while aesmode=1 without aeskey fails because the default is 0.
  if (mode != 0 && key != 128 && key != 192 && key != 256) return httpsrv_req_done(c, kBadParam, "aeskey invalid");
  qvc_connect_params_t p{};
  p.remote_peerid = id.v;
  // An empty access_token is passed as null, just like a missing one.
  p.access_token = token.present ? token.v : nullptr;
  p.timeout = timeout;
  p.aes_mode = mode;
  if (mode != 0) p.aes_key_bits = key;
  // The three sizes are handed on for mode 2 only; in the other modes they are parsed but stay 0
  // in p.
  if (mode == 2) {
    p.iv_size = iv;
    p.aad_size = aad;
    p.tag_size = tag;
  }
  p.conned_cb = qvch_conned_cb;
  p.disconn_cb = qvch_disconn_cb;
  p.recv_cb = qvch_recv_cb;
  result(c, qvc_connect_v2(&p));
}

void hnd_connect_del(httpsrv_conn_t *c, const httpkg_t *req, const char *query) {
  Field id;
  if (!need_peer(c, query, &id)) return;
  if (httpsrv_hnd_basic_auth(c, req, id.v) != 0) return;
  result(c, qvp_destroy(id.v));
}

void hnd_mapping_add(httpsrv_conn_t *c, const httpkg_t *req, const char *query) {
  Field id, dst;
  if (!need_peer(c, query, &id)) return;
  if (httpsrv_hnd_basic_auth(c, req, id.v) != 0) return;
  if (!get(query, "dst_addr", &dst)) return httpsrv_req_done(c, kBadParam, "dst_addr miss");
  int32_t listen_port = 0;
  if (!get_int(c, query, "listen_port", &listen_port)) return;
  // 0 lets the library choose; no TCP port lies above 65535.
  if (listen_port > kMaxPort) return httpsrv_req_done(c, kBadParam, "listen_port miss");
  char *host = nullptr;
  int port = 0;
  if (qvch_parse_addr(dst.v, nullptr, 0, &host, &port) != 0) return httpsrv_req_done(c, kBadParam, "dst_addr invalid");
  qvc_mapping_t m{};
  m.remote_peerid = id.v;
  m.listen_port = listen_port;
  if (port != 0 && host != nullptr) {  // without a port the callee's forward target applies
    m.dst_host = host;
    m.dst_port = port;
  }
  int ret = qvc_add_service_mapping(&m);
  // m.dst_host may point to this memory, so it is freed only after the mapping call, and before
  // the result is tested so that both outcomes release it.
  std::free(host);
  if (ret != 0) return httpsrv_req_done(c, ret, "qvc_add_service_mapping failed");
  char body[QVCH_JSON_MAX];
  // The port comes from m, not from the request, so that a port chosen by the library can reach
  // the client.
  int n = httpsrv_reply_json_fmt(body, HSJ_INT, "result", 0, HSJ_INT, "listen_port", m.listen_port, HSJ_END);
  httpsrv_reply(c, body, n);
}

void hnd_mapping_del(httpsrv_conn_t *c, const httpkg_t *req, const char *query) {
  Field id;
  int32_t listen_port = 0;
  // Unlike in the add handler the port is required and read before the peer id. Missing,
  // malformed, 0 and 70000 all give "listen_port miss".
  if (httpsrv_parse_int32_query_field(query, "listen_port", &listen_port) != 1 || listen_port <= 0 ||
      listen_port > kMaxPort)
    return httpsrv_req_done(c, kBadParam, "listen_port miss");
  if (!need_peer(c, query, &id)) return;
  if (httpsrv_hnd_basic_auth(c, req, id.v) != 0) return;
  qvc_mapping_t m{};
  m.remote_peerid = id.v;
  m.listen_port = listen_port;
  result(c, qvc_del_service_mapping(&m));
}

void hnd_netchanged(httpsrv_conn_t *c, const httpkg_t *req, const char *query) {
  // No peer belongs to this request, so the check gets null for its log.
  if (httpsrv_hnd_basic_auth(c, req, nullptr) != 0) return;
  int32_t net = -1;
  // Requiring 1 makes the field mandatory: a missing net gives 0 and is refused like net=3.
  if (httpsrv_parse_int32_query_field(query, "net", &net) != 1 || net < 0 || net > 2)
    return httpsrv_req_done(c, kBadParam, "net invalid");
  qvp_set_netype(net);
  qvp_sip_refresh();
  httpsrv_req_done(c, 0, "done");
}

void hnd_refresh(httpsrv_conn_t *c, const httpkg_t *req, const char *query) {
  Field id;
  if (!need_peer(c, query, &id)) return;
  if (httpsrv_hnd_basic_auth(c, req, id.v) != 0) return;
  result(c, qvc_refresh(id.v));
}

void hnd_tunnel_operate(httpsrv_conn_t *c, const httpkg_t *req, const char *query) {
  // The start value lies outside 0 to 3 on purpose of the test below: a missing field leaves it at
  // 4 and is refused as out of range.
  int32_t tunnel = 4;
  if (httpsrv_parse_int32_query_field(query, "tunnel", &tunnel) < 0 || tunnel < 0 || tunnel > 3)
    return httpsrv_req_done(c, kBadParam, "tunnel miss");
  Field id, action;
  get(query, "remote_peerid", &id);
  if (!get(query, "action", &action)) return httpsrv_req_done(c, kBadParam, "action miss");
  // The peer is optional here; without one, or with an empty one, the API gets null.
  const char *peer = id.present ? id.v : nullptr;
  if (httpsrv_hnd_basic_auth(c, req, peer) != 0) return;
  if (std::strcmp(action.v, "pause") == 0) return result(c, qvp_pause_tunnel(peer, tunnel));
  if (std::strcmp(action.v, "resume") == 0) return result(c, qvp_resume_tunnel(peer, tunnel));
  // The action is matched exactly, so "Pause" ends here too, but only after the access check; a
  // missing action is reported before it.
  httpsrv_req_done(c, kBadParam, "failed");
}

struct Route {
  const char *path;
  httpsrv_hnd_fn fn;
};

const Route kRoutes[] = {
    {"/qvp/version", hnd_version},         {"/qvp/peerinfo", hnd_peerinfo},
    {"/qvp/sipstate", hnd_sipstate},       {"/qvp/limit/speed", hnd_limit_speed},
    {"/qvc/connect/add", hnd_connect_add}, {"/qvc/connect/del", hnd_connect_del},
    {"/qvc/mapping/add", hnd_mapping_add}, {"/qvc/mapping/del", hnd_mapping_del},
    {"/qvc/netchanged", hnd_netchanged},   {"/qvc/refresh", hnd_refresh},
    {"/qvc/tunnel/operate", hnd_tunnel_operate},
};

}  // namespace

extern "C" httpsrv_hnd_fn httpsrv_find_handler(const char *path, int len) {
  // The lengths must agree before the bytes are compared, so path needs no final zero and neither
  // a prefix nor "/qvp/version/" matches.
  for (const Route &r : kRoutes)
    if (std::strlen(r.path) == static_cast<size_t>(len) && std::memcmp(r.path, path, static_cast<size_t>(len)) == 0)
      return r.fn;
  return nullptr;
}
