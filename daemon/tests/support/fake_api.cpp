// Link-time fake of the tunnel library (see fake_api.h).
#include "fake_api.h"

#include <cstring>

#include "qvtp_internal.h"

namespace fake_api {

// The one instance is built on first use and shared by the fake calls and the test, so results set
// through this reference steer later calls.
State &state() {
  static State s;
  return s;
}

// Assigning a fresh State empties the call list and restores the defaults, such as mapping_port
// 40000; references from state() stay valid.
void reset() { state() = State{}; }

}  // namespace fake_api

namespace {

// A null arg leaves just the call text, without a trailing space.
void rec(const std::string &call, const char *arg = nullptr) {
  fake_api::state().calls.push_back(arg ? call + " " + arg : call);
}

}  // namespace

// fn runs to its end on the caller's thread, so the result it stores through qvtp_call_done is
// ready here; a stored 5 returns as -5.
int qvtp_post_function(qvtp_worker_fn fn, void *record, notice_t *notice) {
  fn(record);
  return -notice->result;
}

void qvtp_call_done(notice_t *notice, int code) { notice->result = code; }

extern "C" {

int qvp_configure(const qvp_config_v1_t *) { return 0; }
int qvp_configure_v2(const qvp_config_t *) {
  rec("qvp_configure_v2");
  return 0;
}
int qvp_set_report_server(const qvp_server_t *) { return 0; }
void qvp_exit(void) {}
// buf must hold 23 bytes: 22 characters, the length returned, and the terminator.
int qvp_version(char *buf) {
  std::strcpy(buf, "2.0.1-6a2e7d540cd617e8");
  return static_cast<int>(std::strlen(buf));
}
void qvp_set_netype(int netype) { rec("qvp_set_netype", std::to_string(netype).c_str()); }
int qvp_pause_tunnel(const char *id, int kind) {
  rec("qvp_pause_tunnel " + std::to_string(kind), id);
  return 0;
}
int qvp_resume_tunnel(const char *id, int kind) {
  rec("qvp_resume_tunnel " + std::to_string(kind), id);
  return 0;
}
int qvp_sip_state(int32_t *state) {
  *state = fake_api::state().sip_state;
  return 0;
}
int qvp_sip_refresh(void) {
  rec("qvp_sip_refresh");
  return 0;
}
int qvp_peer_info(const char *id, qvp_peer_info_t *info) {
  rec("qvp_peer_info", id);
  *info = fake_api::state().peer_info;
  return fake_api::state().peer_info_ret;
}
int qvp_destroy(const char *id) {
  rec("qvp_destroy", id);
  return 0;
}
int qvp_set_speed_limit(const qvp_speed_limit_t *l) {
  rec("qvp_set_speed_limit " + std::to_string(l->speed), l->remote_peerid);
  return 0;
}
int qvc_start(const qvc_start_params_t *) { return 0; }
int qvc_stop(void) { return 0; }
int qvc_connect_v2(const qvc_connect_params_t *p) {
  rec("qvc_connect_v2", p->remote_peerid);
  fake_api::state().last_connect = *p;
  // Copied as text because last_connect keeps only the caller's pointer; "(null)" tells a missing
  // token from an empty one.
  fake_api::state().last_token = p->access_token ? p->access_token : "(null)";
  return fake_api::state().connect_ret;
}
int qvc_refresh(const char *id) {
  rec("qvc_refresh", id);
  return fake_api::state().refresh_ret;
}
int qvc_add_service_mapping(qvc_mapping_t *m) {
  // Recorded before the range check and port assignment, so rejected requests appear too and a
  // request for port 0 still reads 0.
  rec("qvc_add_service_mapping " + std::to_string(m->listen_port) + " " + (m->dst_host ? m->dst_host : "-") + ":" +
          std::to_string(m->dst_port),
      m->remote_peerid);
  if (m->listen_port < 0 || m->listen_port > 65535) return QVP_ERR_PARAM;
  if (m->listen_port == 0) m->listen_port = fake_api::state().mapping_port;
  return 0;
}
int qvc_del_service_mapping(const qvc_mapping_t *m) {
  rec("qvc_del_service_mapping " + std::to_string(m->listen_port), m->remote_peerid);
  return 0;
}

}  // extern "C"
