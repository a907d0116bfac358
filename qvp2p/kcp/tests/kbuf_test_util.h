/*
 * Builds small stores and messages for the tests and turns the store's linked lists into vectors
 * or counts that can be checked. A test makes a store, shapes a channel header, and passes both to
 * queue_msg, which encodes the header, asks the store for slots, copies the bytes in and commits
 * them. The list walks only read the links, so they can be used between any two operations.
 */
#pragma once
// Helpers shared by the store tests: a store that frees itself, message
// building into send slots, and list walks.
#include <gtest/gtest.h>

#include <vector>

#include "ikcp_fmt.h"
#include "kbuf.h"
#include "kcp_list.h"

namespace kcptest {

// Owns the kbuf_t and frees it at scope end. kb is null when kbuf_new refuses its arguments, so
// tests of creation check it before using the arrow. Copying is deleted because two owners would
// free the same store.
struct store {
  kbuf_t *kb;
  explicit store(int wnd = 128, int count = 256, const uint8_t *key = nullptr, int klen = 0, uint32_t conv = 77)
      : kb(kbuf_new(conv, nullptr, wnd, count, IKCP_MTU, IKCP_OVERHEAD, key, klen, 16)) {}
  ~store() { kbuf_free(kb); }
  store(const store &) = delete;
  store &operator=(const store &) = delete;
  kbuf_t *operator->() const { return kb; }
  operator kbuf_t *() const { return kb; }
};

inline mchan_t svb(int method, uint8_t chid = 1, uint8_t chseq = 1) {
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, method);
  mc.chid = chid;
  mc.chseq = chseq;
  mc.host = 0x0100000A;  // 10.0.0.1
  mc.port = 0x5000;
  return mc;
}

inline mchan_t user_msg() {
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_DIRECT, 0);
  return mc;
}

inline mchan_t meta_msg() {
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_META, 0);
  return mc;
}

// Rounds up: 1376 bytes need one slot and 1377 need two.
inline int slots_for(int total) { return (total + IKCP_MSS - 1) / IKCP_MSS; }

// Queues one message (channel header and body) as the intake would: all
// slots at once, or nothing. Returns the first record, or null.
inline kcpseg_t *queue_msg(kbuf_t *kb, const mchan_t &mc, const std::vector<uint8_t> &body, bool ignore_window = false,
                           int *count = nullptr) {
  uint8_t head[16];
  int h = mchan_encode_head(head, &mc);
  int total = h + (int)body.size();
  int need = slots_for(total);
  struct iovec *iov = nullptr;
  int got = kbuf_sv2p_alloc(kb, &iov, need, ignore_window);
  // A partial grant is left uncommitted, so ring and counters stay as they were.
  if (got < need) return nullptr;
  iovec_write(iov, got, 0, head, h);
  if (!body.empty()) iovec_write(iov, got, h, body.data(), (int64_t)body.size());
  return kbuf_writed_sv2p(kb, iov, total, count);
}

// The list is circular with head as its end mark, so an empty list gives an empty vector. The
// pointers are copied, so a caller may move segments while going through the result.
inline std::vector<kcpseg_t *> list_segs(kcp_link_t *head) {
  std::vector<kcpseg_t *> v;
  for (kcp_link_t *l = head->next; l != head; l = l->next) v.push_back(ikcp_detail::seg_of_node(l));
  return v;
}

inline std::vector<kcpseg_t *> wait_segs(kbuf_t *kb) {
  std::vector<kcpseg_t *> v;
  for (kcp_link_t *l = kb->rcv_wait.next; l != &kb->rcv_wait; l = l->next) v.push_back(ikcp_detail::seg_of_wait(l));
  return v;
}

inline std::vector<kcpseg_t *> queue_segs(kbuf_t *kb) {
  std::vector<kcpseg_t *> v;
  for (kcp_link_t *l = kb->rcv_queue.next; l != &kb->rcv_queue; l = l->next)
    v.push_back(ikcp_detail::seg_of_queue(l));
  return v;
}

inline int list_len(const kcp_link_t *head) {
  int n = 0;
  for (const kcp_link_t *l = head->next; l != head; l = l->next) ++n;
  return n;
}

}  // namespace kcptest
