// Service manager: the manager, its mapping records, starting and removing
// mappings, pausing and resuming, and the copy that carries the mappings
// across a reconnect.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "ct_clock.h"
#include "pidpool.h"
#include "svm_internal.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_tcp.h"
#include "tp_zio.h"
#include "yk_util.h"

namespace {

void _svmap_conn_cb(tphnd_t *sock, int event, int state, void *user_data);
void nop_recv(tphnd_t *, const void *, int, void *) {}

// By listener or destination: a non-zero local port with the same listen
// address, else the same destination.
svm_srv_t *server_info_search_any(svm_t *svm, uint32_t local_ip, int local_port, uint32_t dst_ip, int dst_port,
                                  int *idx) {
  svm_impl_t *im = svm_impl(svm);
  // Slots can have gaps after a deletion, so the scan counts the live records and stops once it
  // has seen srvinfo_num of them. The first slot that passes either test wins, even if a later
  // slot would match by listener.
  for (int i = 0, seen = 0; i < SVM_MAX_MAPPINGS && seen < im->srvinfo_num; ++i) {
    svm_srv_t *si = im->srvinfos[i];
    if (!si) continue;
    ++seen;
    // A local port of 0 asks for any free port and so identifies no listener; such a request can
    // match by destination only.
    bool hit = local_port != 0 ? (si->info.local_port == local_port && si->info.local_ip == local_ip) : false;
    if (!hit) hit = si->info.dst_ip == dst_ip && si->info.dst_port == dst_port;
    if (hit) {
      if (idx) *idx = i;
      return si;
    }
  }
  return nullptr;
}

// Accepted connections arrive with the mapping record as user data, as svmap_start set it. This
// takes a free slot, swaps the user data for a per-channel svm_conndata_t and passes the event on
// to generic_conn_cb. Other events go straight there.
void _svmap_conn_cb(tphnd_t *sock, int event, int state, void *user_data) {
  if (event != TPHND_EVT_CONNECTED || state != TPHND_STATE_CONNECTED) {
    generic_conn_cb(sock, event, state, user_data);
    return;
  }
  auto *si = static_cast<svm_srv_t *>(user_data);
  svm_t *svm = si->owner;
  int chid = -1;
  for (int i = 0; i < SVM_MAX_CHANS; ++i)
    if (!si->chans[i].sock) {
      chid = i;
      break;
    }
  if (chid < 0) {
    TPLOG(LOGLEV_WARN, "[%s] full. chnum %d new chan for name %s", svm_peer(svm), si->chnum, tphnd_get_name(sock));
    TPLOG(LOGLEV_WARN, "conn pool is full, donot accept new conn");
    tphnd_destroy(sock);
    return;
  }
  srv_conn_t *slot = &si->chans[chid];
  // Allocated before the slot is touched, so a failure leaves the slot free and its sequence
  // number unchanged.
  auto *cd = static_cast<svm_conndata_t *>(calloc(1, sizeof(svm_conndata_t)));
  if (!cd) {
    TPLOG(LOGLEV_ERROR, "malloc svm_conndata_t %d fail", (int)sizeof(svm_conndata_t));
    tphnd_destroy(sock);
    return;
  }
  // Saved before the memset, because chseq must outlive each use of the slot: it tells a new
  // channel from an earlier one with the same chid. It wraps at 8 bits, so 255 is followed by 0.
  uint8_t seq = (uint8_t)(slot->chseq + 1);
  memset(slot, 0, sizeof *slot);
  slot->chid = (uint8_t)chid;
  slot->chseq = seq;
  slot->host = si->info.dst_ip;
  // Slots keep the port in network order, as channel headers do, while the mapping record keeps it
  // in host order.
  slot->port = htons((uint16_t)si->info.dst_port);
  slot->sock = sock;
  si->chnum++;
  cd->si = si;
  cd->slot = slot;
  // Must come before generic_conn_cb, so that the socket already carries the channel record
  // instead of the mapping.
  tphnd_rename(sock, nullptr, cd);
  generic_conn_cb(sock, TPHND_EVT_CONNECTED, TPHND_STATE_CONNECTED, cd);
}

void switch_reading(svm_t *svm, bool on) {
  svm_impl_t *im = svm_impl(svm);
  for (int i = 0; i < SVM_MAX_MAPPINGS; ++i) {
    svm_srv_t *si = im->srvinfos[i];
    if (!si) continue;
    // The listener is switched along with its channels, so a pause covers incoming connections as
    // well as data.
    if (si->listen) on ? tphnd_readevt_follow(si->listen) : tphnd_readevt_unfollow(si->listen, -1);
    for (auto &slot : si->chans) {
      if (!slot.sock) continue;
      on ? tphnd_readevt_follow(slot.sock) : tphnd_readevt_unfollow(slot.sock, -1);
    }
  }
}

}  // namespace

uint64_t svm_now_ms() { return g_cur_rel_time_ms.load(std::memory_order_relaxed); }
// The dash keeps a null pointer out of the %s log arguments.
const char *svm_peer(svm_t *svm) { return svm && svm->remote_peerid ? svm->remote_peerid : "-"; }

svm_srv_t *server_info_search_dst(svm_t *svm, uint32_t host, uint16_t nport, int *idx) {
  svm_impl_t *im = svm_impl(svm);
  // The caller passes the port in network order, but records hold host order; comparing without
  // the conversion would miss on little-endian machines.
  int port = ntohs(nport);
  for (int i = 0, seen = 0; i < SVM_MAX_MAPPINGS && seen < im->srvinfo_num; ++i) {
    svm_srv_t *si = im->srvinfos[i];
    if (!si) continue;
    ++seen;
    if (si->info.dst_ip == host && si->info.dst_port == port) {
      if (idx) *idx = i;
      return si;
    }
  }
  return nullptr;
}

// Takes the lowest free slot. Null means that all 16 are taken or memory is short, and *idx is
// then left unwritten; idx itself must not be null.
svm_srv_t *server_info_new(svm_t *svm, int *idx) {
  svm_impl_t *im = svm_impl(svm);
  for (int i = 0; i < SVM_MAX_MAPPINGS; ++i) {
    if (im->srvinfos[i]) continue;
    auto *si = static_cast<svm_srv_t *>(calloc(1, sizeof(svm_srv_t)));
    if (!si) return nullptr;
    si->owner = svm;
    im->srvinfos[i] = si;
    im->srvinfo_num++;
    *idx = i;
    return si;
  }
  return nullptr;
}

void server_info_del(svm_t *svm, int idx) {
  svm_impl_t *im = svm_impl(svm);
  svm_srv_t *si = im->srvinfos[idx];
  // An empty slot is accepted, which lets callers loop over all indexes without checking.
  if (!si) return;
  // Cleared first, so that a channel removal below does not remove the
  // record a second time.
  im->srvinfos[idx] = nullptr;
  im->srvinfo_num--;
  // The listener goes before the channels, since its user data is the record freed at the end.
  if (si->listen) tphnd_destroy(si->listen);
  si->listen = nullptr;
  for (auto &slot : si->chans) {
    if (!slot.sock) continue;
    // The slots live inside the record, so a cur_chan left pointing here would dangle after the
    // free.
    if (im->cur_chan == &slot) im->cur_chan = nullptr;
    // Only the caller role sends a Close to the peer. The header is filled while the slot still
    // holds its host, port, chid and chseq.
    if (svm->role == 0 && svm->action_cb) {
      mchan_t mc;
      svm_fill_mc(&mc, &slot, MCHAN_FLAGS(MCHAN_SVB, SVBMethodClose));
      mc.err = 0;
      TPLOG(LOGLEV_INFO, "[%s] notify remote_peerid:%s, chan:%u:%u closed", tphnd_get_name(slot.sock), svm_peer(svm),
            slot.chid, slot.chseq);
      svm->action_cb(svm->remote_peerid, nullptr, &si->info, &mc, svm->user_data, nullptr, 0);
    }
    // The channel record is freed and the socket's pointer to it cleared before chan_mgr_del, so
    // nothing run from there can reach freed memory through the user data.
    free(tphnd_get_userdata(slot.sock));
    tphnd_rename(slot.sock, nullptr, nullptr);
    chan_mgr_del(si, &slot);
  }
  free(si);
}

extern "C" {

// Returns null on failure with everything acquired so far released. The manager holds its own pool
// reference to the peer id, and funnel stays null until the creator sets it.
svm_t *svm_create_new(const char *remote_peerid, int role, svm_action_cb action_cb, svm_chan_cb canread_cb,
                      svm_chan_cb canwrite_cb, void *user_data) {
  auto *svm = static_cast<svm_t *>(calloc(1, sizeof(svm_t)));
  auto *im = static_cast<svm_impl_t *>(calloc(1, sizeof(svm_impl_t)));
  if (!svm || !im) {
    TPLOG(LOGLEV_ERROR, "psvm is nil");
    free(svm);
    free(im);
    return nullptr;
  }
  svm->impl = im;
  svm->remote_peerid = qvp_pid_ref(remote_peerid);
  if (!svm->remote_peerid) {
    TPLOG(LOGLEV_ERROR, "psvm->remote_peerid is nil");
    free(im);
    free(svm);
    return nullptr;
  }
  tp_zio_params_t p{};
  p.name = "svm_timer";
  p.timeout_ms = SVM_REQ_REPEAT_MS;
  p.timer_cb = on_svm_timer;
  p.user_data = svm;
  if (tp_zio_create(&p) != 0) {
    TPLOG(LOGLEV_ERROR, "remote:%s svm_timer cannot be created", remote_peerid);
    qvp_pid_unref(svm->remote_peerid);
    free(im);
    free(svm);
    return nullptr;
  }
  im->timer = p.hnd;
  svm->role = role;
  svm->action_cb = action_cb;
  svm->canread_cb = canread_cb;
  svm->canwrite_cb = canwrite_cb;
  svm->user_data = user_data;
  return svm;
}

// Checks for room first, so with 16 mappings even a repeated request gets TP_ERR_NOMEM. A
// duplicate gives the positive code 2023, with *port set to the existing listener's port.
int svmap_start(svm_t *svm, uint32_t local_ip, int local_port, uint32_t dst_ip, int dst_port, int rule, int *port) {
  if (!svm) return TP_ERR_PARAM;
  svm_impl_t *im = svm_impl(svm);
  if (im->srvinfo_num >= SVM_MAX_MAPPINGS) {
    TPLOG(LOGLEV_WARN, "reach max server num %d>=%d", im->srvinfo_num, SVM_MAX_MAPPINGS);
    return TP_ERR_NOMEM;
  }
  if (svm_srv_t *found = server_info_search_any(svm, local_ip, local_port, dst_ip, dst_port, nullptr)) {
    if (port) *port = found->info.local_port;
    return QVP_ERR_SVC_EXISTS_CODE;
  }
  int idx = -1;
  svm_srv_t *si = server_info_new(svm, &idx);
  if (!si) {
    TPLOG(LOGLEV_ERROR, "malloc fail");
    return TP_ERR_NOMEM;
  }
  si->info.local_ip = local_ip;
  si->info.local_port = local_port;
  si->info.dst_ip = dst_ip;
  si->info.dst_port = dst_port;
  // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
  char ip[16], dst[16];
  yk_ipv4n_to_str(local_ip, ip);
  yk_ipv4n_to_str(dst_ip, dst);
  TPLOG(LOGLEV_INFO, "remote: %s, add srv:%d/%d/%d, si:%s:%d", svm_peer(svm), idx, im->srvinfo_num, SVM_MAX_MAPPINGS,
        dst, dst_port);
  tp_tcp_params_t tp{};
  tp.bind_host = ip;
  tp.bind_port = (uint32_t)local_port;
  tp.conn_cb = _svmap_conn_cb;
  tp.recv_cb = nop_recv;
  tp.user_data = si;
  tp.no_buffer = 1;
  int ret = tp_tcp_start_server(&tp);
  if (ret != 0 || !tp.hnd) {
    TPLOG(LOGLEV_WARN, "fail. srvinfo_num:%d ret %d", im->srvinfo_num, ret);
    // listen is still null here, so this only empties the slot and frees the record.
    server_info_del(svm, idx);
    return TP_ERR_NOMEM;
  }
  si->listen = tp.hnd;
  // For a requested port of 0 this stores the port actually bound, so later searches by listener
  // can find the mapping.
  si->info.local_port = (int32_t)tp.bind_port;
  si->info.rule = rule;
  if (port) *port = si->info.local_port;
  TPLOG(LOGLEV_INFO, "succ. srvinfo_num:%d local_port %d dst %s:%d, rule %u", im->srvinfo_num, si->info.local_port,
        dst, dst_port, (unsigned)rule);
  return 0;
}

int svfwd_start(svm_t *) { return 0; }

int svm_delete_dst_addr(svm_t *svm, uint32_t dst_ip, int dst_port, uint32_t local_ip, int local_port) {
  if (!svm) return 0;
  svm_impl_t *im = svm_impl(svm);
  if (local_port != 0 || (dst_ip != 0 && dst_port != 0)) {
    int idx = -1;
    svm_srv_t *si = local_port != 0 ? server_info_search_any(svm, local_ip, local_port, dst_ip, dst_port, &idx)
                                    : server_info_search_dst(svm, dst_ip, htons((uint16_t)dst_port), &idx);
    if (si) {
      server_info_del(svm, idx);
      TPLOG(LOGLEV_INFO, "[%s] hit. end.srvinfos_num:%d", svm_peer(svm), im->srvinfo_num);
    } else {
      TPLOG(LOGLEV_INFO, "[%s] miss. end.srvinfos_num:%d", svm_peer(svm), im->srvinfo_num);
    }
    return 0;
  }
  // Mappings go first because their Close notices still use remote_peerid and action_cb. The timer
  // has svm as its user data, so it is destroyed before svm is freed.
  for (int i = 0; i < SVM_MAX_MAPPINGS; ++i) server_info_del(svm, i);
  svm_drain_all_free(svm);
  if (im->timer) tphnd_destroy(im->timer);
  qvp_pid_unref(svm->remote_peerid);
  free(im);
  free(svm);
  return 0;
}

// Removes the mappings and their listeners too, but keeps the manager and its timer. Mappings
// needed later must be copied beforehand with yk_server_info_array_deep_copy.
int svm_stop_channels(svm_t *svm) {
  if (!svm) return 0;
  for (int i = 0; i < SVM_MAX_MAPPINGS; ++i) server_info_del(svm, i);
  return 0;
}

int svm_pause_channels(void *coctx) {
  if (svm_t *svm = svm_of_ctx(coctx)) switch_reading(svm, false);
  return 0;
}

int svm_resume_channels(void *coctx) {
  if (svm_t *svm = svm_of_ctx(coctx)) switch_reading(svm, true);
  return 0;
}

// A null manager gives 0 with a null array. Otherwise the array has room for 16 entries, even when
// *count is 0, and the receiver releases it with yk_server_info_array_free.
int yk_server_info_array_deep_copy(svm_t *svm, server_info_t **out, int *count) {
  *out = nullptr;
  *count = 0;
  if (!svm) return 0;
  svm_impl_t *im = svm_impl(svm);
  auto *a = static_cast<server_info_t *>(calloc(SVM_MAX_MAPPINGS, sizeof(server_info_t)));
  if (!a) {
    TPLOG(LOGLEV_ERROR, "dst[%d] is nil", 0);
    return -1;
  }
  int n = 0;
  // Gaps are closed up: records in slots 0 and 3 become entries 0 and 1, with a count of 2. The
  // struct holds no pointers, so assignment copies it completely.
  for (int i = 0; i < SVM_MAX_MAPPINGS; ++i)
    if (im->srvinfos[i]) a[n++] = im->srvinfos[i]->info;
  *out = a;
  *count = n;
  return 0;
}

void yk_server_info_array_free(server_info_t *array, int) { free(array); }

int svm_srvinfo_num(svm_t *svm) { return svm ? svm_impl(svm)->srvinfo_num : 0; }
// Null for an index out of range or an empty slot. The record still belongs to the manager and is
// gone after server_info_del.
svm_srv_t *svm_srvinfo_at(svm_t *svm, int i) {
  return svm && i >= 0 && i < SVM_MAX_MAPPINGS ? svm_impl(svm)->srvinfos[i] : nullptr;
}

}  // extern "C"
