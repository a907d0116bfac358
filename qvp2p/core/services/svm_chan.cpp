// Service channels: the channel sockets' events, Open, Data and Close in
// both directions, and the reads and writes of the reliable transport.
//
// A channel's record, slot and conndata may be freed inside any call here
// (a close on a receive or send of 0), so nothing of the channel is used
// after such a call.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "funnel.h"
#include "svm_internal.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_tcp.h"
#include "yk_util.h"

namespace {

// Links TCP sockets to the peer's service channels. Socket events enter through generic_conn_cb,
// which picks a step by connection state, role and whether the socket is draining; messages from
// the peer enter through svm_open, svm_close and svm_writev, which find their slot by destination,
// chid and chseq. Role 0 announces a channel with Open, while role 1 connects to the destination
// when that Open arrives. Bytes read from a socket leave through canread_cb and svm_readv. Bytes
// for a socket are sent directly until it stalls, then pass through slot->cache, which
// generic_conn_canwrite empties in order.
void nop_recv(tphnd_t *, const void *, int, void *) {}

// Null also for a draining socket, since svm_drain_start clears cd->si when it takes the socket
// out of its record.
svm_t *owner_of(svm_conndata_t *cd) { return cd && cd->si ? cd->si->owner : nullptr; }

// Builds a name such as chan:3:7_l50000_r80 from chid, chseq and the two ports. The rename has to
// pass cd again, because removal uses the same call with null to detach the conndata.
void generic_conn_setname(tphnd_t *sock, svm_conndata_t *cd) {
  tphnd_addr_t local{}, remote{};
  char lip[64], rip[64];
  local.ip = lip;
  remote.ip = rip;
  tphnd_addr(sock, &local, &remote);
  char name[64];
  snprintf(name, sizeof name, "chan:%u:%u_l%d_r%d", cd->slot->chid, cd->slot->chseq, (int)local.port,
           (int)remote.port);
  tphnd_rename(sock, name, cd);
}

// Caller: the Open of a new channel; retried on the next readable event.
void generic_conn_opened(tphnd_t *sock, svm_conndata_t *cd) {
  svm_t *svm = owner_of(cd);
  if (!svm || svm->role != 0) return;
  srv_conn_t *slot = cd->slot;
  mchan_t mc;
  svm_fill_mc(&mc, slot, MCHAN_FLAGS(MCHAN_SVB, SVBMethodOpen));
  mc.rule = (uint8_t)cd->si->info.rule;
  // Only 0 counts as sent. With no action_cb the result is -1 and the channel stays unopened.
  int ret = svm->action_cb ? svm->action_cb(svm->remote_peerid, nullptr, &cd->si->info, &mc, svm->user_data, nullptr, 0)
                           : -1;
  if (ret == 0) {
    // From now on generic_conn_cb sends readable events to generic_conn_canread instead of back
    // here.
    slot->opened = 1;
    TPLOG(LOGLEV_INFO, "new conn: %s, chanid=%u:%u,%s rule=%u, send SVBMethodOpen", tphnd_get_name(sock), slot->chid,
          slot->chseq, mchan_string(&mc), (unsigned)mc.rule);
    return;
  }
  TPLOG(LOGLEV_INFO, "new conn: %s, chanid=%u:%u,%s rule=%u, send SVBMethodOpen fail:%d", tphnd_get_name(sock),
        slot->chid, slot->chseq, mchan_string(&mc), (unsigned)mc.rule, ret);
  // opened is still 0, so the next readable event runs this function again and the client's bytes
  // stay unread until the peer knows the channel.
  tphnd_readevt_unfollow(sock, 100);
}

// Reads nothing itself. It records the channel as current, so that svm_cur_chanid can name it, and
// lets canread_cb fetch the bytes through svm_readv. The callback may end the channel, so it has
// to be the last step.
void generic_conn_canread(tphnd_t *sock, svm_conndata_t *cd) {
  svm_t *svm = owner_of(cd);
  srv_conn_t *slot = cd->slot;
  // The peer asked for a pause in svm_recv_meta_SvbChannelEvent. Reading stays off until its
  // restore request follows the event again.
  if (slot->paused) {
    TPLOG(LOGLEV_DEBUG, "%s canread, but remote:%s can't recv", tphnd_get_name(sock), svm_peer(svm));
    tphnd_readevt_unfollow(sock, -1);
    return;
  }
  svm_impl_t *im = svm_impl(svm);
  im->cur_chan = slot;
  mchan_t mc;
  svm_fill_mc(&mc, slot, MCHAN_FLAGS(MCHAN_SVB, SVBMethodData));
  im->cur_mc = mc;
  if (svm->canread_cb) svm->canread_cb(svm->remote_peerid, sock, &cd->si->info, &mc, svm->user_data);
}

// Removes the channel named by key (srv_conns_del).
void srv_conns_del(svm_srv_t *si, srv_conn_t *key, tphnd_t *sock) {
  svm_t *svm = si->owner;
  svm_impl_t *im = svm_impl(svm);
  // The conndata is freed and detached before the socket is destroyed, so a further event would
  // meet the null test in generic_conn_cb and not a freed pointer.
  free(tphnd_get_userdata(sock));
  tphnd_rename(sock, nullptr, nullptr);
  // svm_cur_chanid dereferences cur_chan, and the record holding this slot may go away in
  // chan_mgr_del below.
  if (im->cur_chan == key) im->cur_chan = nullptr;
  // If the slot already holds another socket, only the passed one is destroyed; clearing the slot
  // would end the channel that now uses it and lower chnum wrongly.
  if (key->sock == sock) {
    chan_mgr_del(si, key);
  } else {
    TPLOG(LOGLEV_WARN, "[%s] chnum %d set chanid %u:%u by uk %u:%u miss", svm_peer(svm), si->chnum, key->chid,
          key->chseq, key->chid, key->chseq);
    tphnd_destroy(sock);
  }
}

}  // namespace

// Zeroes the header first, so rule and err are 0 unless the caller sets them afterwards. Host and
// port are copied in network order, as the slot keeps them.
void svm_fill_mc(mchan_t *mc, const srv_conn_t *slot, uint8_t flags) {
  memset(mc, 0, sizeof *mc);
  mc->host = slot->host;
  mc->port = slot->port;
  mc->chid = slot->chid;
  mc->chseq = slot->chseq;
  mc->flags = flags;
}

// The chid is the index into the target's slots and chseq tells successive uses of one index
// apart: after slot 5 was reopened as 5:3, a late message for 5:2 gets null. When the target
// exists, *si_out is set even if the channel is not found.
srv_conn_t *svm_find_slot(svm_t *svm, const mchan_t *mc, svm_srv_t **si_out) {
  svm_srv_t *si = server_info_search_dst(svm, mc->host, mc->port, nullptr);
  if (si_out) *si_out = si;
  if (!si) {
    TPLOG(LOGLEV_DEBUG, "remote: %s can't found si by chan:%u:%u", svm_peer(svm), mc->chid, mc->chseq);
    return nullptr;
  }
  // Must come before the array access below, as chid arrives from the peer.
  if (mc->chid >= SVM_MAX_CHANS) return nullptr;
  srv_conn_t *slot = &si->chans[mc->chid];
  if (!slot->sock || slot->chseq != mc->chseq || slot->chid != mc->chid) {
    TPLOG(LOGLEV_DEBUG, "remote %s can't found chid by chan:%u:%u", svm_peer(svm), mc->chid, mc->chseq);
    return nullptr;
  }
  return slot;
}

// Also works on a slot without a socket, which is how svm_drain_start calls it. On role 1 the last
// channel takes the whole record with it, so callers must treat both si and slot as gone
// afterwards.
void chan_mgr_del(svm_srv_t *si, srv_conn_t *slot) {
  svm_t *svm = si->owner;
  // chnum counts slots that hold a socket. svm_drain_start detaches the socket and lowers chnum
  // itself, so counting down outside this test would do it twice.
  if (slot->sock) {
    si->chnum--;
    tphnd_dump_info(slot->sock, "chan.del");
    tphnd_destroy(slot->sock);
  }
  slot->sock = nullptr;
  ntbuf_del(&slot->cache);
  slot->wfail = slot->rstate = slot->paused = 0;
  slot->opened = 0;
  slot->req_ms = 0;
  // Role 0 keeps its targets when they have no channels; only role 1, which creates them on Open,
  // drops them here.
  if (svm->role != 1 || si->chnum > 0) return;
  svm_impl_t *im = svm_impl(svm);
  for (int i = 0; i < SVM_MAX_MAPPINGS; ++i)
    if (im->srvinfos[i] == si) {
      TPLOG(LOGLEV_INFO, "[%s] chnum %d is empty", svm_peer(svm), si->chnum);
      server_info_del(svm, i);
      return;
    }
}

// Ends a channel from this side: the peer gets a Close with code in err, then everything local is
// removed, whether or not the message was accepted. The message and the log read the slot and the
// socket's name, so both must precede the removal.
void generic_conn_closed(tphnd_t *sock, svm_conndata_t *cd, int code) {
  svm_srv_t *si = cd->si;
  svm_t *svm = si->owner;
  srv_conn_t *slot = cd->slot;
  mchan_t mc;
  svm_fill_mc(&mc, slot, MCHAN_FLAGS(MCHAN_SVB, SVBMethodClose));
  mc.err = (uint32_t)code;
  int ret = svm->action_cb ? svm->action_cb(svm->remote_peerid, nullptr, &si->info, &mc, svm->user_data, nullptr, 0)
                           : -1;
  TPLOG(LOGLEV_INFO, "notify remote:%s, chan:%u:%u,%s,%s err=%d send SVBMethodClose .ret=%d", svm_peer(svm),
        slot->chid, slot->chseq, tphnd_get_name(sock), mchan_string(&mc), code, ret);
  srv_conns_del(si, slot, sock);
}

// Writes out the cache over several events and returns 0 on every path. With 3000 bytes cached and
// 1000 accepted, 2000 remain; once those are accepted, one more event finds the cache empty,
// deletes it and requests a restore. Without a cache, the upper layer is told that it may write.
int generic_conn_canwrite(tphnd_t *sock, svm_conndata_t *cd) {
  svm_t *svm = owner_of(cd);
  srv_conn_t *slot = cd->slot;
  if (slot->cache) {
    uint8_t *p = nullptr;
    int32_t n = ntbuf_peek_length(slot->cache, &p, 0);
    if (n > 0) {
      int w = tphnd_send_msg(sock, p, n);
      if (w == 0) {
        TPLOG(LOGLEV_WARN, "remote %s closed on send: %d/%d, chan:%u:%u", svm_peer(svm), w, n, slot->chid,
              slot->chseq);
        generic_conn_closed(sock, cd, QVP_ERR_SVC_CLOSED);
        return 0;
      }
      // Nothing was accepted, so nothing is dropped and the same bytes are offered at the next
      // writable event.
      if (w < 0) {
        tphnd_writevt_follow(sock);
        return 0;
      }
      ntbuf_drop_length(slot->cache, w);
      if (w < n) tphnd_writevt_follow(sock);
      // The next writable event frees the cache and asks for a restore.
      if (w == n) tphnd_writevt_follow(sock);
      return 0;
    }
    // svm_writev sends directly again as soon as the cache is gone, so it may go only when empty;
    // otherwise new bytes would overtake the cached ones.
    ntbuf_del(&slot->cache);
    slot->wfail = 0;
    // Raised before the request, so that a late answer to the earlier pause no longer matches and
    // cannot undo the restore.
    slot->epoch++;
    TPLOG(LOGLEV_INFO, "remote %s cache_buf empty, want restore remote.readevt\xef\xbc\x9a%d, chan:%u:%u", svm_peer(svm),
          slot->epoch, slot->chid, slot->chseq);
    // The peer confirmed a pause but no cache is left to wait for, so the restore is requested
    // under the current epoch.
    svm_flow_request(svm, slot, 1);
  } else if (slot->rstate == 1) {
    svm_flow_request(svm, slot, 1);
  }
  mchan_t mc;
  svm_fill_mc(&mc, slot, MCHAN_FLAGS(MCHAN_SVB, SVBMethodData));
  if (svm->canwrite_cb) svm->canwrite_cb(svm->remote_peerid, sock, &cd->si->info, &mc, svm->user_data);
  return 0;
}

void generic_conn_cb(tphnd_t *sock, int event, int state, void *user_data) {
  auto *cd = static_cast<svm_conndata_t *>(user_data);
  if (!cd) {
    tphnd_destroy(sock);
    return;
  }
  // Tested before anything else because a draining conndata has null si and slot. A drain can
  // start while the socket is still connecting, so the connected event starts its writing just as
  // a writable event does.
  if (cd->drain) {
    svm_drain_t *d = cd->drain;
    if (event == TPHND_EVT_WRITABLE || (event == TPHND_EVT_CONNECTED && state == TPHND_STATE_CONNECTED))
      svm_drain_canwrite(d);
    else if (event == TPHND_EVT_TIMEOUT || event == TPHND_EVT_ERROR ||
             (event == TPHND_EVT_CONNECTED && state != TPHND_STATE_CONNECTING))
      svm_drain_free(d->owner, d);
    return;
  }
  svm_t *svm = owner_of(cd);
  switch (event) {
    case TPHND_EVT_CONNECTED:
      // A connection event that reports one of these states means the connection failed or ended,
      // so the channel is closed towards the peer.
      if (state == TPHND_STATE_INIT || state == TPHND_STATE_FAILED) {
        generic_conn_closed(sock, cd, QVP_ERR_SVC_CLOSED);
      } else if (state == TPHND_STATE_CONNECTED) {
        generic_conn_setname(sock, cd);
        // Role 0 now announces the channel. Role 1 already received the Open and may have cached
        // data while connecting, so it starts writing.
        if (svm->role == 0)
          generic_conn_opened(sock, cd);
        else
          generic_conn_canwrite(sock, cd);
      }
      return;
    case TPHND_EVT_READABLE:
      if (cd->slot->opened)
        generic_conn_canread(sock, cd);
      else
        generic_conn_opened(sock, cd);
      return;
    case TPHND_EVT_WRITABLE:
      generic_conn_canwrite(sock, cd);
      return;
    case TPHND_EVT_TIMEOUT:
    case TPHND_EVT_ERROR:
      TPLOG(LOGLEV_INFO, "%s type: %d, timeout or error", tphnd_get_name(sock), event);
      generic_conn_closed(sock, cd, QVP_ERR_SVC_BROKEN);
      return;
    default:
      return;
  }
}

extern "C" {

// Handles the peer's Open on role 1. The destination is settled and approved before any record
// exists, and the slot is touched only after the socket was created, so a refused or failed Open
// leaves an earlier channel in that slot running.
int svm_open(void *coctx, const mchan_t *mc, const struct iovec *, int, int) {
  svm_t *svm = svm_of_ctx(coctx);
  if (!svm || !mc) return TP_ERR_PARAM;
  if (svm->role != 1) {
    TPLOG(LOGLEV_WARN, "not callee but recv SVBMethodOpen!");
    return TP_ERR_NOFUNC;
  }
  if (mc->chid >= SVM_MAX_CHANS) return TP_ERR_PARAM;
  // A channel without destination port goes to the forward service; its
  // records keep the header's key.
  uint32_t host = mc->host;
  int port = ntohs(mc->port);
  if (port == 0) {
    if (!g_svfwd_service_host || g_svfwd_service_port <= 0) {
      TPLOG(LOGLEV_WARN, "no forward service for chan:%u:%u", mc->chid, mc->chseq);
      return QVP_ERR_SVC_CONNECT_CODE;
    }
    host = g_svfwd_service_nhost;
    port = g_svfwd_service_port;
  }
  char dst[16];
  yk_ipv4n_to_str(host, dst);
  // The callback judges the address really connected to, which for port 0 is the forward
  // service's. Any result other than 0 refuses the channel.
  if (g_on_svfwd_cb && g_on_svfwd_cb(svm->remote_peerid, dst, port, g_svfwd_cb_user_data) != 0) {
    TPLOG(LOGLEV_WARN, "user refused %s.fwd to: %s:%d", svm_peer(svm), dst, port);
    return QVP_ERR_SVC_REFUSED;
  }
  int idx = -1;
  svm_srv_t *si = server_info_search_dst(svm, mc->host, mc->port, &idx);
  if (!si) {
    si = server_info_new(svm, &idx);
    if (!si) return TP_ERR_NOMEM;
    si->info.dst_ip = mc->host;
    si->info.dst_port = ntohs(mc->port);
  }
  auto *cd = static_cast<svm_conndata_t *>(calloc(1, sizeof(svm_conndata_t)));
  if (!cd) {
    TPLOG(LOGLEV_ERROR, "malloc svm_conndata_t %d fail", (int)sizeof(svm_conndata_t));
    // Removes a target that has no channel, such as one just created above; one that other
    // channels share stays.
    if (si->chnum == 0) server_info_del(svm, idx);
    return TP_ERR_NOMEM;
  }
  cd->si = si;
  char name[48];
  snprintf(name, sizeof name, "chan:%u:%u_0_%d", mc->chid, mc->chseq, port);
  tp_tcp_params_t tp{};
  tp.name = name;
  tp.remote_host = dst;
  tp.remote_port = (uint32_t)port;
  tp.conn_cb = generic_conn_cb;
  tp.recv_cb = nop_recv;
  tp.user_data = cd;
  tp.no_buffer = 1;
  int ret = tp_tcp_create(&tp);
  if (ret != 0 || !tp.hnd) {
    TPLOG(LOGLEV_WARN, "remote:%s, open mtype:%u,%u,chan:%u:%u, addr:%s:%dfail:%d", svm_peer(svm),
          MCHAN_KIND(mc->flags), MCHAN_METHOD(mc->flags), mc->chid, mc->chseq, dst, port, ret);
    if (si->chnum == 0) server_info_del(svm, idx);
    free(cd);
    return QVP_ERR_SVC_CONNECT_CODE;
  }
  srv_conn_t *slot = &si->chans[mc->chid];
  // Cleared by hand and not through chan_mgr_del, which would remove the record si if this was its
  // only channel. The count drops here and rises again below, for example 1, 0, 1.
  if (slot->sock) {
    // The caller reused the slot: the old socket goes without a Close.
    free(tphnd_get_userdata(slot->sock));
    tphnd_rename(slot->sock, nullptr, nullptr);
    tphnd_destroy(slot->sock);
    slot->sock = nullptr;
    si->chnum--;
    if (svm_impl(svm)->cur_chan == slot) svm_impl(svm)->cur_chan = nullptr;
  }
  ntbuf_del(&slot->cache);
  // Needs the cache freed first, since this wipes its pointer. It also restarts epoch and wfail at
  // 0 for the new channel.
  memset(slot, 0, sizeof *slot);
  slot->host = mc->host;
  slot->port = mc->port;
  slot->chid = mc->chid;
  slot->chseq = mc->chseq;
  slot->sock = tp.hnd;
  // The peer already knows the channel, so the first readable event must lead to
  // generic_conn_canread and not to an Open.
  slot->opened = 1;
  // Start of the connect limit that on_svm_timer enforces.
  slot->open_ms = svm_now_ms();
  si->chnum++;
  cd->slot = slot;
  if (mc->rule) si->info.rule = mc->rule;
  return 0;
}

// Handles the peer's Close and sends none back. An unknown channel also returns 0, so a repeated
// Close changes nothing.
int svm_close(void *coctx, const mchan_t *mc, const struct iovec *, int, int) {
  svm_t *svm = svm_of_ctx(coctx);
  if (!svm || !mc) return 0;
  svm_srv_t *si = nullptr;
  srv_conn_t *slot = svm_find_slot(svm, mc, &si);
  if (!slot) {
    TPLOG(LOGLEV_DEBUG, "destroy %s can't found chid by chan:%u:%u", svm_peer(svm), mc->chid, mc->chseq);
    return 0;
  }
  tphnd_t *sock = slot->sock;
  TPLOG(LOGLEV_INFO, "destroy %s, by chan:%u:%u: %s, errcode=%d recv SVBMethodClose", tphnd_get_name(sock), mc->chid,
        mc->chseq, mchan_string(mc), (int)mc->err);
  auto *cd = static_cast<svm_conndata_t *>(tphnd_get_userdata(sock));
  int32_t cached = 0;
  if (slot->cache) ntbuf_get_total_size(slot->cache, &cached);
  // Bytes the peer sent before its Close are still waiting, so the socket moves to the draining
  // list and is not destroyed yet.
  if (cached > 0 && cd) {
    svm_drain_start(svm, cd, slot);
    return 0;
  }
  srv_conns_del(si, slot, sock);
  return 0;
}

// Reads channel bytes for sending to the peer. Returns the byte count, -1 when nothing can be read
// now, 0 when the connection ended and QVP_ERR_SVC_NO_CHAN when there is no socket.
int svm_readv(void *coctx, const mchan_t *mc, void *svc_handle, struct iovec *iov, int iovcnt) {
  auto *ctx = static_cast<coctx_t *>(coctx);
  svm_t *svm = svm_of_ctx(coctx);
  if (!svm || !mc) return QVP_ERR_SVC_NO_CHAN;
  auto *sock = static_cast<tphnd_t *>(svc_handle);
  svm_srv_t *si = nullptr;
  srv_conn_t *slot = svm_find_slot(svm, mc, &si);
  if (!sock) sock = slot ? slot->sock : nullptr;
  if (!sock) {
    TPLOG(LOGLEV_DEBUG, "!phnd is true");
    return QVP_ERR_SVC_NO_CHAN;
  }
  // Limits the read to what the session may send now. With no allowance nothing is read and the
  // bytes stay in the socket; only bytes really read are charged below.
  int cnt = qvp_funnel_clip_to(iov, iovcnt, coctx_send_allow(ctx, 0, nullptr));
  if (cnt <= 0) return -1;
  // A leftover EAGAIN from an earlier call would otherwise make a real end of connection look like
  // a temporary failure.
  errno = 0;
  int n = tphnd_recv_msgv(sock, iov, cnt);
  // Every 255th failure in a row also reads as 0: a quiet service that is
  // polled often is not closed for it.
  if (n == 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
  if (n == 0) {
    TPLOG(LOGLEV_INFO, "remote %s closed on recv: %d, chan:%u:%u", svm_peer(svm), n, mc->chid, mc->chseq);
    auto *cd = static_cast<svm_conndata_t *>(tphnd_get_userdata(sock));
    if (cd && !cd->drain && cd->slot) generic_conn_closed(sock, cd, QVP_ERR_SVC_CLOSED);
    return 0;
  }
  if (n > 0) coctx_send_charge(ctx, n);
  return n;
}

// Delivers the peer's bytes to the socket. A vanished channel returns total, so its data counts as
// consumed and does not block the session; -1 or another negative result means that nothing was
// taken.
int svm_writev(void *coctx, const mchan_t *mc, const struct iovec *iov, int iovcnt, int total) {
  auto *ctx = static_cast<coctx_t *>(coctx);
  svm_t *svm = svm_of_ctx(coctx);
  if (!svm || !mc) return total;
  srv_conn_t *slot = svm_find_slot(svm, mc, nullptr);
  if (!slot) return total;
  tphnd_t *sock = slot->sock;
  bool connecting = tphnd_state(sock) != TPHND_STATE_CONNECTED;
  if (connecting && svm->role == 1 && !slot->cache) {
    // A destination still connecting takes the data into its cache, so
    // that the session's ordered stream keeps moving.
    slot->cache = ntbuf_new(SVM_CACHE_INIT);
    if (!slot->cache) return -1;
  } else if (connecting && !slot->cache) {
    TPLOG(LOGLEV_INFO, "remote %s %s not connected, would send.cnt=%d, .tot=%d", svm_peer(svm),
          tphnd_get_name(sock), iovcnt, total);
    return -1;
  }
  // While a cache exists, all new data goes behind it, even if the socket could write, to keep the
  // byte order.
  if (slot->cache) {
    int taken = 0;
    for (int i = 0; i < iovcnt; ++i) {
      if (iov[i].iov_len == 0) continue;
      // Stops at the first buffer that does not fit and reports the earlier ones: with three of
      // 1000 bytes and a failure on the third, the result is 2000.
      if (ntbuf_write_length(slot->cache, iov[i].iov_base, (int32_t)iov[i].iov_len) != 0) break;
      taken += (int)iov[i].iov_len;
    }
    int32_t held = 0;
    ntbuf_get_total_size(slot->cache, &held);
    // Asks for a pause once: the request sets rstate and req_ms, so further writes do not raise
    // the epoch again.
    if (connecting && held >= SVM_CACHE_PAUSE_CONNECTING && slot->rstate == 0 && slot->req_ms == 0) {
      slot->epoch++;
      svm_flow_request(svm, slot, 0);
    }
    return taken > 0 ? taken : -1;
  }
  int n = tphnd_send_msgv(sock, iov, iovcnt, total);
  if (n == 0) {
    TPLOG(LOGLEV_INFO, "remote %s closed on send: %d, %d, chan:%u:%u", svm_peer(svm), n, total, mc->chid, mc->chseq);
    auto *cd = static_cast<svm_conndata_t *>(tphnd_get_userdata(sock));
    if (cd) generic_conn_closed(sock, cd, QVP_ERR_SVC_CLOSED);
    return total;
  }
  if (n < 0) {
    tphnd_writevt_follow(sock);
    // Three failures in a row are only reported. The fourth creates the cache and requests a
    // pause; its own data is still returned as unsent, and the next call finds the cache.
    if (++slot->wfail > 3) {
      if (!slot->cache) {
        slot->cache = ntbuf_new(SVM_CACHE_INIT);
        slot->epoch++;
      }
      if (slot->rstate == 0) svm_flow_request(svm, slot, 0);
    }
    return n;
  }
  slot->wfail = 0;
  if (n < total) tphnd_writevt_follow(sock);
  qvp_funnel_recv(&ctx->funnel, n);
  return n;
}

// Rebuilds the header from the live slot. The result points into the manager's own cur_mc, so the
// next call or readable event overwrites it. Null when no channel is current or the current one is
// paused.
const mchan_t *svm_cur_chanid(void *coctx) {
  svm_t *svm = svm_of_ctx(coctx);
  if (!svm) return nullptr;
  svm_impl_t *im = svm_impl(svm);
  srv_conn_t *cur = im->cur_chan;
  if (!cur || !cur->sock || cur->paused) return nullptr;
  svm_fill_mc(&im->cur_mc, cur, MCHAN_FLAGS(MCHAN_SVB, SVBMethodData));
  return &im->cur_mc;
}

}  // extern "C"
