// Flow control of the service channels: the SvbChannelEvent requests and
// responses, the manager's 1 s timer and the sockets that drain after a
// Close.
#include <stdlib.h>
#include <string.h>

#include "pbp.h"
#include "svm_internal.h"
#include "tp_errors.h"
#include "tp_log.h"

namespace {

// Lets a side whose socket cannot keep up ask the peer to stop reading the matching channel and
// later to resume. svm_flow_request sends the request and sets rstate to 2; on_svm_timer repeats
// it until a response with the slot's epoch sets rstate to 1 for paused or 0 for restored. The
// side receiving a request switches its read event and answers. Sockets closed with bytes still
// cached are handled apart: svm_drain_start moves them to a list, where they write on until empty,
// failed or too old.
const char *ev_type(int t) { return t == 0 ? "req" : "resp"; }
const char *ev_evtype(int t) { return t == 0 ? "pause" : "restore"; }
const char *ev_action(int t) { return t == 0 ? "read" : "write"; }

// Walks the links and not the nodes, so the head needs no special case. An entry that is not in
// the list changes nothing.
void unlink_drain(svm_t *svm, svm_drain_t *d) {
  svm_impl_t *im = svm_impl(svm);
  for (svm_drain_t **p = &im->drains; *p; p = &(*p)->next)
    if (*p == d) {
      *p = d->next;
      return;
    }
}

}  // namespace

// The event itself names the channel, so the header carries only flags. The packed buffer belongs
// to this function and is freed after the send, whatever the result.
int generic_conn_chanevent(svm_t *svm, srv_conn_t *slot, int epoch, int type, int evtype, int action) {
  Tcpsession__SvbChannelEvent ev = TCPSESSION__SVB_CHANNEL_EVENT__INIT;
  ev.epoch = (uint32_t)epoch;
  ev.type = type;
  ev.host = slot->host;
  ev.port = slot->port;
  ev.chid = slot->chid;
  ev.chseq = slot->chseq;
  ev.evtype = (uint32_t)evtype;
  ev.action = (uint32_t)action;
  uint8_t *buf = nullptr;
  int len = 0;
  int ret = pbp_pack_SvbChannelEvent(&ev, &buf, &len);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "pack SvbChannelEvent failed, ret=%d", ret);
    return ret;
  }
  auto *ctx = static_cast<coctx_t *>(svm->user_data);
  mchan_t mc{};
  // A peer_version of 0, the value a new context starts with, selects the META kind; other
  // versions get flags of 0.
  mc.flags = ctx && ctx->peer_version != 0 ? 0 : MCHAN_FLAGS(MCHAN_META, 0);
  int sent = svm->action_cb ? svm->action_cb(svm->remote_peerid, nullptr, nullptr, &mc, svm->user_data, buf, len) : -1;
  free(buf);
  TPLOG(LOGLEV_INFO, "remote %s send epoch:%u, type:%s, chan:%u:%u, evtype:%s, action:%s, sent=%d/%d", svm_peer(svm),
        (unsigned)epoch, ev_type(type), slot->chid, slot->chseq, ev_evtype(evtype), ev_action(action), sent, len);
  return sent >= len ? 0 : -1;
}

// Uses slot->epoch as it stands. A caller that wants answers to earlier requests ignored must
// raise it first.
void svm_flow_request(svm_t *svm, srv_conn_t *slot, int evtype) {
  slot->req_evtype = evtype;
  slot->req_ms = svm_now_ms();
  // Unanswered until the response of this epoch arrives; the timer repeats
  // it, also when the transport did not take it now.
  generic_conn_chanevent(svm, slot, slot->epoch, 0, evtype, 0);
  slot->rstate = 2;
}

// Hands the socket, cache and conndata over to a drain entry, so that the slot can be reused while
// old bytes are still being written.
void svm_drain_start(svm_t *svm, svm_conndata_t *cd, srv_conn_t *slot) {
  auto *d = static_cast<svm_drain_t *>(calloc(1, sizeof(svm_drain_t)));
  svm_srv_t *si = cd->si;
  tphnd_t *sock = slot->sock;
  // Without an entry nobody could own the socket, so the channel ends at once and its cached bytes
  // are dropped.
  if (!d) {
    free(tphnd_get_userdata(sock));
    tphnd_rename(sock, nullptr, nullptr);
    chan_mgr_del(si, slot);
    return;
  }
  d->sock = sock;
  d->cache = slot->cache;
  d->since_ms = svm_now_ms();
  d->cd = cd;
  d->owner = svm;
  svm_impl_t *im = svm_impl(svm);
  d->next = im->drains;
  im->drains = d;
  cd->drain = d;
  // The record may be removed below, so the conndata must not point to it any more; from here
  // generic_conn_cb uses cd->drain.
  cd->si = nullptr;
  cd->slot = nullptr;
  if (im->cur_chan == slot) im->cur_chan = nullptr;
  // The slot is free at once; the socket lives on in the draining list.
  slot->cache = nullptr;
  slot->sock = nullptr;
  // Done by hand because chan_mgr_del skips the count for a slot whose socket is already null.
  si->chnum--;
  tphnd_readevt_unfollow(sock, -1);
  // A socket still connecting is left alone; its connected event starts the writing.
  if (tphnd_state(sock) == TPHND_STATE_CONNECTED) tphnd_writevt_follow(sock);
  chan_mgr_del(si, slot);
}

// May free d, so callers must not use it afterwards. With 5000 bytes waiting and 2000 accepted,
// 3000 stay for the next writable event; a negative result drops nothing and tries again.
void svm_drain_canwrite(svm_drain_t *d) {
  uint8_t *p = nullptr;
  int32_t n = ntbuf_peek_length(d->cache, &p, 0);
  if (n <= 0) {
    svm_drain_free(d->owner, d);
    return;
  }
  int w = tphnd_send_msg(d->sock, p, n);
  if (w == 0) {
    svm_drain_free(d->owner, d);
    return;
  }
  if (w > 0) ntbuf_drop_length(d->cache, w);
  if (w == n) {
    svm_drain_free(d->owner, d);
    return;
  }
  tphnd_writevt_follow(d->sock);
}

// The one exit for a finished, failed or expired drain. It unlinks first, so the list never holds
// a freed entry, and detaches the conndata from the socket before freeing it.
void svm_drain_free(svm_t *svm, svm_drain_t *d) {
  unlink_drain(svm, d);
  tphnd_rename(d->sock, nullptr, nullptr);
  tphnd_destroy(d->sock);
  ntbuf_del(&d->cache);
  free(d->cd);
  free(d);
}

// Reads the head again each round, since svm_drain_free unlinks it.
void svm_drain_all_free(svm_t *svm) {
  while (svm_impl(svm)->drains) svm_drain_free(svm, svm_impl(svm)->drains);
}

void on_svm_timer(tphnd_t *hnd, void *user_data) {
  auto *svm = static_cast<svm_t *>(user_data);
  // Arms the next round before any work is done.
  tphnd_refresh(hnd, SVM_REQ_REPEAT_MS);
  svm_impl_t *im = svm_impl(svm);
  uint64_t now = svm_now_ms();
  for (int i = 0; i < SVM_MAX_MAPPINGS; ++i) {
    for (int c = 0; c < SVM_MAX_CHANS; ++c) {
      // Read again each time: a close below may remove the record.
      svm_srv_t *si = im->srvinfos[i];
      if (!si) break;
      srv_conn_t *slot = &si->chans[c];
      if (!slot->sock) continue;
      // Only role 1 opens connections to destinations, so only there can a slot wait too long; the
      // peer then gets a Close.
      if (svm->role == 1 && tphnd_state(slot->sock) != TPHND_STATE_CONNECTED &&
          now - slot->open_ms >= SVM_CONNECT_MAX_MS) {
        TPLOG(LOGLEV_WARN, "remote %s chan:%u:%u destination not connected after %d ms", svm_peer(svm), slot->chid,
              slot->chseq, SVM_CONNECT_MAX_MS);
        auto *cd = static_cast<svm_conndata_t *>(tphnd_get_userdata(slot->sock));
        if (cd) generic_conn_closed(slot->sock, cd, QVP_ERR_SVC_BROKEN);
        continue;
      }
      // Repeats with the same epoch, so an answer to any of the copies settles the request.
      if (slot->rstate == 2 && now - slot->req_ms >= SVM_REQ_REPEAT_MS) {
        slot->req_ms = now;
        generic_conn_chanevent(svm, slot, slot->epoch, 0, slot->req_evtype, 0);
      }
    }
  }
  for (svm_drain_t *d = im->drains; d;) {
    // Saved first, because svm_drain_free releases d.
    svm_drain_t *next = d->next;
    if (now - d->since_ms >= SVM_DRAIN_MAX_MS) {
      TPLOG(LOGLEV_WARN, "remote %s %s drain ended after %d ms", svm_peer(svm), tphnd_get_name(d->sock),
            SVM_DRAIN_MAX_MS);
      svm_drain_free(svm, d);
    }
    d = next;
  }
}

extern "C" {

int svm_draining_count(svm_t *svm) {
  int n = 0;
  if (svm)
    for (svm_drain_t *d = svm_impl(svm)->drains; d; d = d->next) ++n;
  return n;
}

void svm_recv_meta_SvbChannelEvent(void *, void *msg, void *user_data, int) {
  svm_t *svm = svm_of_ctx(user_data);
  auto *ev = static_cast<const Tcpsession__SvbChannelEvent *>(msg);
  if (!svm || !ev) return;
  // The message fields are wider than the header's and are narrowed below. Without the checks a
  // chseq of 0x105 would become 0x05 and could match a different channel.
  if (ev->chid >= SVM_MAX_CHANS || ev->type < 0 || ev->type > 1 || ev->evtype > 1 || ev->action > 1 ||
      ev->port > 0xFFFF || ev->chseq > 0xFF) {
    TPLOG(LOGLEV_WARN, "remote %s bad chan event", svm_peer(svm));
    return;
  }
  TPLOG(LOGLEV_INFO, "remote %s recv epoch:%u, type:%s, srv:%u:%u, chan:%u:%u, evtype:%s, action:%s", svm_peer(svm),
        ev->epoch, ev_type(ev->type), ev->host, ev->port, ev->chid, ev->chseq, ev_evtype((int)ev->evtype),
        ev_action((int)ev->action));
  if (ev->action == 1) return;
  mchan_t mc{};
  mc.host = ev->host;
  mc.port = (uint16_t)ev->port;
  mc.chid = (uint8_t)ev->chid;
  mc.chseq = (uint8_t)ev->chseq;
  svm_srv_t *si = nullptr;
  srv_conn_t *slot = svm_find_slot(svm, &mc, &si);
  if (!slot) {
    TPLOG(LOGLEV_INFO, "remote %s can't found chid %u:%u by chan:%u:%u", svm_peer(svm), ev->host, ev->port, ev->chid,
          ev->chseq);
    return;
  }
  if (ev->type == 0) {
    if (ev->evtype == 1) {
      slot->paused = 0;
      tphnd_readevt_follow(slot->sock);
    } else {
      slot->paused = 1;
      tphnd_readevt_unfollow(slot->sock, -1);
    }
    // Echoes the request's epoch. Repeated requests are answered too, since the requester goes on
    // asking until a response arrives, and setting the same state twice changes nothing.
    generic_conn_chanevent(svm, slot, (int)ev->epoch, 1, (int)ev->evtype, (int)ev->action);
    return;
  }
  // Drops late answers: after a pause under epoch 1 and a restore under epoch 2, the answer to 1
  // must not mark the channel paused.
  if ((int)ev->epoch != slot->epoch) return;
  // Leaving state 2 also stops the repeats in on_svm_timer.
  slot->rstate = ev->evtype == 1 ? 0 : 1;
  slot->req_ms = 0;
}

}  // extern "C"
