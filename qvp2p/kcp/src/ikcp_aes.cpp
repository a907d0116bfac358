// Payload protection: each block's body is protected on its own, AES-ECB with
// padding or AES-GCM with a fresh random iv (and aad) per block, and
// decrypted in place on arrival.
#include <cstring>

#include "ikcp_fmt.h"
#include "ikcp_internal.h"
#include "yk_aes.h"
#include "yk_util.h"

namespace {
int default_rand(void *buf, int n) { return yk_rand_bytes(0, buf, n); }
}  // namespace

extern "C" {

ikcp_rand_fn ikcp_aes_rand = default_rand;

void _ikcp_encode_iov_prepare(ikcp_t *kcp, struct iovec *iov, size_t *saved, int n) {
  for (int i = 0; i < n; ++i) {
    saved[i] = iov[i].iov_len;
    iov[i].iov_len = (size_t)ikcp_block_capacity(kcp->kbuf, (int)iov[i].iov_len);
  }
}

int _ikcp_encode_iov_do(ikcp_t *kcp, struct iovec *iov, const size_t *saved, int n, int total) {
  kbuf_t *kb = kcp->kbuf;
  yk_aes_t job;
  std::memset(&job, 0, sizeof job);
  job.key = kb->key;
  job.key_len = kb->klen;
  job.mode = kb->mode;
  int left = total;
  int out_total = 0;
  for (int i = 0; i < n && left > 0; ++i) {
    uint8_t *blk = static_cast<uint8_t *>(iov[i].iov_base);
    int cap = (int)iov[i].iov_len;
    int in_len = left < cap ? left : cap;
    if (kb->mode == 2) {
      if (kcp->gcm_blocks >= IKCP_GCM_BLOCK_LIMIT) {
        std::memset(&job, 0, sizeof job);
        return IKCP_ERR_NOT_READY;
      }
      // One key, a new random iv for every block: never the same key and iv.
      job.iv_len = kb->iv;
      job.aad_len = kb->aad;
      job.tag_len = kb->tag;
      if (ikcp_aes_rand(job.iv, kb->iv) != 0 || (kb->aad && ikcp_aes_rand(job.aad, kb->aad) != 0)) {
        KLOG(kcp, LOGLEV_ERROR, "enc fail: rand");
        std::memset(&job, 0, sizeof job);
        return YK_AES_ERR_PARAM;
      }
    }
    job.in = blk;
    job.in_len = (uint32_t)in_len;
    job.out = blk;
    job.out_len = (uint32_t)saved[i];
    int ret = yk_aes_encrypt(&job);
    if (ret != 0) {
      KLOG(kcp, LOGLEV_ERROR, "enc fail: .ret=%d .mode=%d .iv=%d, .tag=%d in/out %d/%d", ret, (int)kb->mode,
           (int)kb->iv, (int)kb->tag, in_len, (int)saved[i]);
      std::memset(&job, 0, sizeof job);
      return ret < 0 ? ret : -ret;
    }
    if (kb->mode == 2) kcp->gcm_blocks++;
    left -= in_len;
    // A block that is not the last keeps its whole slot in its segment.
    iov[i].iov_len = left == 0 ? job.out_len : saved[i];
    out_total += (int)iov[i].iov_len;
    KLOG(kcp, LOGLEV_TRACE, "[%d] leftLen %d encode len %d -> params in/out %d/%d -> %d", i, left, in_len, in_len,
         (int)saved[i], (int)job.out_len);
  }
  std::memset(&job, 0, sizeof job);
  return out_total;
}

int _ikcp_decode_handler(ikcp_t *kcp, uint8_t *payload, int len) {
  kbuf_t *kb = kcp->kbuf;
  if (kb->mode != 1 && kb->mode != 2) return len;
  if (len <= 0) return 0;
  yk_aes_t job;
  std::memset(&job, 0, sizeof job);
  job.key = kb->key;
  job.key_len = kb->klen;
  job.mode = kb->mode;
  int in_len = len;
  bool ok = true;
  if (kb->mode == 1) {
    in_len = ENCODE_ENCLEN_BY_MEMLEN(len, 0, 0);
    ok = in_len >= IKCP_AES_BLOCK;
  } else {
    // The tail's sizes travel in the message: they must be the session's,
    // and the message must be long enough to hold them.
    ok = len >= (int)kb->iv + (int)kb->aad + (int)kb->tag + 3;
    job.tag_len = kb->tag;
    job.iv_len = kb->iv;
  }
  int ret = 0;
  if (ok) {
    job.in = payload;
    job.in_len = (uint32_t)in_len;
    job.out = payload;
    job.out_len = (uint32_t)len;
    ret = yk_aes_decrypt(&job);
    ok = ret == 0;
  }
  if (ok && kb->mode == 1) {
    int pad = in_len - (int)job.out_len;
    ok = pad >= 1 && pad <= IKCP_AES_BLOCK;
  }
  if (ok && kb->mode == 2)
    ok = job.aad_len == kb->aad && job.iv_len == kb->iv && job.tag_len == kb->tag &&
         (int)job.out_len == len - (int)(kb->iv + kb->aad + kb->tag) - 3;
  int plain = (int)job.out_len;
  std::memset(&job, 0, sizeof job);
  if (!ok) {
    // The store drops every message whose body fails here; a trial (one of
    // two readings of a segment that arrived early) is neither said nor
    // counted.
    if (kb->dec_quiet) return -1;
    ++kb->dec_drops;
    KLOG(kcp, LOGLEV_ERROR, "dec fail: .ret=%d .mode=%d .iv=%d, .tag=%d in/out %d/%d dropped %u", ret,
         (int)kb->mode, (int)kb->iv, (int)kb->tag, in_len, len, kb->dec_drops);
    return -1;
  }
  KLOG(kcp, LOGLEV_TRACE, "decode.mode=%d .iv=%d, .tag=%d in/out %d/%d, ", (int)kb->mode, (int)kb->iv, (int)kb->tag,
       in_len, plain);
  return plain;
}

}  // extern "C"
