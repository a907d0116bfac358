#pragma once
/* Intrusive doubly linked lists over kcp_link_t. A list head is a link whose
 * neighbours are the first and last members; a link that points to itself is
 * in no list. Nothing here allocates. */
#include <stddef.h>

#include "ikcp.h"

#ifdef __cplusplus
namespace ikcp_detail {

inline void link_init(kcp_link_t *l) { l->prev = l->next = l; }
inline bool link_alone(const kcp_link_t *l) { return l->next == l; }
inline bool list_empty(const kcp_link_t *head) { return head->next == head; }

inline void link_insert_between(kcp_link_t *l, kcp_link_t *prev, kcp_link_t *next) {
  l->prev = prev;
  l->next = next;
  prev->next = l;
  next->prev = l;
}
inline void list_push_back(kcp_link_t *head, kcp_link_t *l) { link_insert_between(l, head->prev, head); }
inline void list_push_front(kcp_link_t *head, kcp_link_t *l) { link_insert_between(l, head, head->next); }
inline void link_remove(kcp_link_t *l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  link_init(l);
}

inline kcpseg_t *seg_of_node(kcp_link_t *l) {
  return reinterpret_cast<kcpseg_t *>(reinterpret_cast<char *>(l) - offsetof(kcpseg_t, node));
}
inline kcpseg_t *seg_of_wait(kcp_link_t *l) {
  return reinterpret_cast<kcpseg_t *>(reinterpret_cast<char *>(l) - offsetof(kcpseg_t, wait_node));
}
inline kcpseg_t *seg_of_queue(kcp_link_t *l) {
  return reinterpret_cast<kcpseg_t *>(reinterpret_cast<char *>(l) - offsetof(kcpseg_t, queue_node));
}

}  // namespace ikcp_detail
#endif
