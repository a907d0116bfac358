/* The public header compiled as C11 with -Wall -Wextra -Werror: every record
 * initialised positionally, in the order of its fields. */
#include <stddef.h>
#include <string.h>

#include "qvp2p_api.h"

/* Fills the public records with distinct small values, then reads chosen fields back by name, so a
   value that landed in the wrong place shows as a mismatch. The callbacks do nothing and are not
   called here; they give the function pointer fields something to hold and to be compared with.
   The result is one flag that the C++ test program reads through C linkage. */
static void conn_cb(const char *id, int kind, void *ud) { (void)id, (void)kind, (void)ud; }
static void recv_cb(const char *id, int zero, const void *data, int len, void *ud) {
  (void)id, (void)zero, (void)data, (void)len, (void)ud;
}
static void callme_cb(const char *id, const char *token, void *ud) { (void)id, (void)token, (void)ud; }
static int filter_cb(const char *id, const char *host, int port, void *ud) {
  (void)id, (void)host, (void)port, (void)ud;
  return 1;
}

/* Returns 0 when every positional initialiser landed in the named field. */
int api_header_c_records(void) {
  /* Besides collecting the result, its address serves as the user data of the records, where any
     valid object pointer would do. */
  int bad = 0;
  qvp_server_t srv = {"h", 1, 1, "c", "k"};
  qvp_config_t cfg = {{"s", 2, 0, NULL, NULL}, {"t", 3, 0, NULL, NULL}, 128, 4, 5, "p"};
  qvp_config_v1_t v1 = {"s", 2, "c", "t", 3, 192, 4, 5, "p"};
  qvc_connect_params_t cp = {"r", "a", 6, 2, 256, 12, 16, 16, conn_cb, conn_cb, recv_cb, &bad};
  qvc_connect_v1_params_t c1 = {"r", "a", 7, conn_cb, conn_cb, recv_cb, &bad};
  qvc_mapping_t m = {"r", 8, 9, "1.2.3.4"};
  /* The last element of state and the first of latency are both checked, which pins the borders of
     the three integers between the arrays. */
  qvp_peer_info_t pi = {"r", {1, 2, 3, 4}, 10, 11, 12, {5, 6, 7, 8}};
  qvp_speed_limit_t sl = {"r", 13};
  qvc_start_params_t cs = {"l"};
  qvd_start_params_t ds = {"l", callme_cb, &bad};
  qvd_accept_params_t ap = {"r", 14, conn_cb, conn_cb, recv_cb, &bad};
  qvc_reconnect_params_t rp = {"r", 0, 15, conn_cb, conn_cb, recv_cb, &bad};
  qvd_forward_t fw = {"1.2.3.4", 16, filter_cb, &bad};
  qvp_connective_report_t cr = {"r", 1, 2, TUNNEL_NPTT, 1};
  /* Each comparison yields 0 or 1 and is or-ed in, so later checks still run after a mismatch and
     the result stays 0 or 1. */
  bad |= srv.usetls != 1 || strcmp(srv.pubkey, "k") != 0;
  bad |= cfg.stun_server.port != 3 || cfg.aes_key_size != 128 || cfg.log_maxsize != 5;
  bad |= strcmp(v1.sip_certpath, "c") != 0 || v1.stun_port != 3 || v1.aes_key_size != 192;
  bad |= cp.aes_mode != 2 || cp.iv_size != 12 || cp.tag_size != 16 || cp.recv_cb != recv_cb;
  bad |= c1.timeout != 7 || c1.recv_cb != recv_cb;
  bad |= m.listen_port != 8 || m.dst_port != 9;
  bad |= pi.state[3] != 4 || pi.recv_speed != 11 || pi.errcode != 12 || pi.latency[0] != 5;
  bad |= sl.speed != 13 || strcmp(cs.local_peerid, "l") != 0 || ds.callme_cb != callme_cb;
  bad |= ap.timeout != 14 || rp.timeout != 15 || fw.port != 16 || fw.filter_cb != filter_cb;
  /* The kind was set by name and is compared with 3, which also fixes the number behind
     TUNNEL_NPTT. */
  bad |= cr.remote_port_type != 1 || cr.local_port_type != 2 || cr.tunnel_kind != 3 || cr.success != 1;
  bad |= QVP_ERR_POST != -1602 || QVP_ERR_MSG_TOO_LONG != -2203 || TUNNEL_NPTU != 0;
  return bad;
}
