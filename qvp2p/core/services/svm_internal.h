#pragma once
// Shared between the service manager's source files.
#include "coctx.h"
#include "svm.h"

struct svm_drain_s {
  tphnd_t *sock;
  ntbuf_t *cache;
  uint64_t since_ms;
  svm_conndata_t *cd;
  svm_t *owner;
  svm_drain_t *next;
};

struct svm_impl_t {
  svm_srv_t *srvinfos[SVM_MAX_MAPPINGS];
  int srvinfo_num;
  srv_conn_t *cur_chan;
  mchan_t cur_mc;
  tphnd_t *timer;
  svm_drain_t *drains;
};

inline svm_impl_t *svm_impl(svm_t *svm) { return static_cast<svm_impl_t *>(svm->impl); }
inline svm_t *svm_of_ctx(void *coctx) {
  auto *ctx = static_cast<coctx_t *>(coctx);
  return ctx && !ctx->dead ? ctx->svm : nullptr;
}
uint64_t svm_now_ms();
const char *svm_peer(svm_t *svm);

// Records (svm.cpp).
// By destination (host, port in network order); the slot index in *idx.
svm_srv_t *server_info_search_dst(svm_t *svm, uint32_t host, uint16_t nport, int *idx);
svm_srv_t *server_info_new(svm_t *svm, int *idx);
void server_info_del(svm_t *svm, int idx);

// Channels (svm_chan.cpp).
void generic_conn_cb(tphnd_t *sock, int event, int state, void *user_data);
void generic_conn_closed(tphnd_t *sock, svm_conndata_t *cd, int code);
int generic_conn_canwrite(tphnd_t *sock, svm_conndata_t *cd);
// Clears the slot: socket destroyed, cache freed, counters reset; on the
// callee a target without channels is removed.
void chan_mgr_del(svm_srv_t *si, srv_conn_t *slot);
void svm_fill_mc(mchan_t *mc, const srv_conn_t *slot, uint8_t flags);
srv_conn_t *svm_find_slot(svm_t *svm, const mchan_t *mc, svm_srv_t **si_out);

// Flow control (svm_flow.cpp).
// A flow-control message for the slot: 0 when the transport took it.
int generic_conn_chanevent(svm_t *svm, srv_conn_t *slot, int epoch, int type, int evtype, int action);
// Sends a request and records it as unanswered (rstate 2) when taken.
void svm_flow_request(svm_t *svm, srv_conn_t *slot, int evtype);
// The socket continues alone until its cache is written out.
void svm_drain_start(svm_t *svm, svm_conndata_t *cd, srv_conn_t *slot);
void svm_drain_canwrite(svm_drain_t *d);
void svm_drain_free(svm_t *svm, svm_drain_t *d);
void svm_drain_all_free(svm_t *svm);
void on_svm_timer(tphnd_t *hnd, void *user_data);
