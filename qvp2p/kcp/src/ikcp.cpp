// Control block: creation, release and the setters the session core calls.
#include <cstdlib>
#include <cstring>

#include "ikcp_fmt.h"
#include "ikcp_internal.h"
#include "kbuf_internal.h"
#include "kcp_mem.h"
#include "tp_errors.h"

using namespace ikcp_detail;

namespace {
constexpr int kDefaultWnd = 128;
constexpr int kPoolBase = 256;
}  // namespace

extern "C" {

// Returns a block that the caller owns until ikcp_release, or null when the key is refused or
// memory runs out.
ikcp_t *ikcp_create(uint32_t conv, int wnd, void *coctx, const uint8_t *key, int klen, int blen) {
  // The key length and the window come from the peer's call setup: they size
  // key[32] and every pool, so they are checked here, not trusted.
  if (!(klen == 0 || klen == 16 || klen == 24 || klen == 32) || (klen > 0 && !key)) {
    TPLOG(LOGLEV_ERROR, "conv %u refused key length %d", conv, klen);
    return nullptr;
  }
  int w = wnd;
  // A window of 0 picks the default of 128; other values outside the limits move to the nearer
  // limit instead of failing the session.
  if (w == 0) {
    w = kDefaultWnd;
  } else if (w < KBUF_WND_MIN || w > KBUF_WND_MAX) {
    w = w < KBUF_WND_MIN ? KBUF_WND_MIN : KBUF_WND_MAX;
    TPLOG(LOGLEV_WARN, "conv %u window %d moved to %d", conv, wnd, w);
  }
  ikcp_t *kcp = static_cast<ikcp_t *>(ikcp_mem_alloc(sizeof(ikcp_t)));
  if (!kcp) return nullptr;
  kcp->coctx = coctx;
  kcp->kbuf = kbuf_new(conv, kcp, w, kPoolBase, IKCP_MTU, IKCP_OVERHEAD, key, klen, blen ? blen : IKCP_AES_BLOCK);
  // Without a store the block is unusable, so it is freed here and the caller has nothing to
  // release.
  if (!kcp->kbuf) {
    ikcp_mem_free(kcp);
    return nullptr;
  }
  kcp->ssthresh = 10;
  kcp->rx_rto = 60;
  kcp->rx_minrto = 60;
  // ikcp_update_ack adds the larger of interval and four times the variation to the smoothed rtt.
  // A first sample of 40 gives 40 + max(100, 80) = 140, which replaces the initial rx_rto of 60.
  kcp->interval = 100;
  kcp->dead_link = 0xffff;
  kcp->cwnd = (uint32_t)w;
  kcp->fastresend = 0;
  kcp->fastlimit = 5;
  kcp->nocwnd = 1;
  kcp->ok_tunnel = TUNNEL_NPANY;
  kbuf_set_handler(kcp->kbuf, ikcp_cmd_handler);
  kbuf_set_decode_handler(kcp->kbuf, _ikcp_decode_handler);
  TPLOG(LOGLEV_INFO, "kcp %p conv %u", (void *)kcp, conv);
  return kcp;
}

void ikcp_release(ikcp_t *kcp) {
  if (!kcp) return;
#ifndef NDEBUG
  // The session core defers destruction out of callbacks; a release from
  // inside one would leave the transport running on freed memory.
  if (kcp->cb_depth != 0) std::abort();
#endif
  // The store goes first, because the pointer to it lives in the block that the next line clears.
  kbuf_free(kcp->kbuf);
  std::memset(kcp, 0, sizeof(*kcp));
  ikcp_mem_free(kcp);
}

// Returns 0 or TP_ERR_PARAM. Mode 0 accepts any sizes and mode 1 needs just a key; mode 2 also
// checks the sizes, so iv 12, aad 0, tag 16 passes with a key.
int ikcp_aes_params_check(int mode, int klen, int iv, int aad, int tag) {
  switch (mode) {
    case 0:
      return 0;
    case 1:
      return klen > 0 ? 0 : TP_ERR_PARAM;
    case 2:
      // The sizes land in 16-byte buffers; ivs below 12 bytes repeat too soon
      // and tags below 12 bytes are cheap to forge.
      if (klen <= 0 || iv < 12 || iv > 16 || aad < 0 || aad > 16 || tag < 12 || tag > 16) return TP_ERR_PARAM;
      return 0;
    default:
      return TP_ERR_PARAM;
  }
}

int ikcp_set_aes_auth(ikcp_t *kcp, int mode, int iv, int aad, int tag) {
  if (!kcp) return TP_ERR_PARAM;
  kbuf_t *kb = kcp->kbuf;
  // The key length is the one stored at creation, so a session created without a key can't be
  // moved to mode 1 or 2.
  if (ikcp_aes_params_check(mode, kb->klen, iv, aad, tag) != 0) {
    KLOG(kcp, LOGLEV_WARN, "refused auth .mode: %d .iv: %d .aad: %d .tag: %d klen %u", mode, iv, aad, tag,
         (unsigned)kb->klen);
    return TP_ERR_PARAM;
  }
  // The three sizes count in mode 2 alone; clearing them keeps stale values out of the store.
  if (mode != 2) iv = aad = tag = 0;
  KLOG(kcp, LOGLEV_WARN, "auth changed .mode: %d -> %d .iv: %u -> %u .aad: %u -> %u .tag: %u -> %u",
       (int)kb->mode, mode, (unsigned)kb->iv, (unsigned)iv, (unsigned)kb->aad, (unsigned)aad, (unsigned)kb->tag,
       (unsigned)tag);
  kb->mode = (uint16_t)mode;
  kb->iv = (uint16_t)iv;
  kb->aad = (uint16_t)aad;
  kb->tag = (uint16_t)tag;
  return 0;
}

void ikcp_set_urgent(ikcp_t *kcp, ikcp_urgent_t fn) {
  if (kcp) kcp->urgent = fn;
}

uint32_t ikcp_set_conv(ikcp_t *kcp, uint32_t conv) {
  if (!kcp) return 0;
  uint32_t old = kcp->kbuf->conv;
  KLOG(kcp, LOGLEV_WARN, "conv changed %u -> %u", old, conv);
  kcp->kbuf->conv = conv;
  return old;
}

// Returns -1 unless kind is the current data tunnel, since the store keeps a single latency value.
int ikcp_tunnel_latency(ikcp_t *kcp, int kind) {
  if (!kcp || (uint32_t)kind != kcp->kbuf->data_tunnel) return -1;
  return kcp->kbuf->switch_latency;
}

int ikcp_block_capacity(const kbuf_t *kb, int memlen) {
  if (memlen <= 0) return 0;
  if (kb->mode == 1) return ENCODE_DATLEN_BY_MEMLEN(memlen, 0, 0, 0);
  if (kb->mode == 2) return ENCODE_DATLEN_BY_MEMLEN(memlen, kb->iv, kb->aad, kb->tag);
  return memlen;
}

int ikcp_max_msg_len(const ikcp_t *kcp) {
  if (!kcp) return 0;
  const kbuf_t *kb = kcp->kbuf;
  // Capacity is summed block by block, because each block is protected on its own: in mode 1 two
  // 40-byte blocks carry 31 + 31 = 62 bytes, not the 79 of a single 80-byte block. The first block
  // counts one byte less than mss.
  return ikcp_block_capacity(kb, kb->mss - 1) + (IKCP_MSG_MAX_SEGS - 1) * ikcp_block_capacity(kb, kb->mss);
}

int ikcp_mtu(const ikcp_t *kcp) { return kcp->kbuf->mtu; }

uint32_t ikcp_conv(const ikcp_t *kcp) { return kcp ? kcp->kbuf->conv : 0; }

void ikcp_debug_start_seq(ikcp_t *kcp, uint32_t sn) {
  kbuf_t *kb = kcp->kbuf;
  // Equal values mean that nothing is in flight, so an acknowledgement matches no segment until
  // snd_nxt advances.
  kb->snd_una = kb->snd_nxt = sn;
  kb->rcv_nxt = kb->rcv_qnxt = sn;
}

}  // extern "C"
