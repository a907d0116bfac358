#pragma once
/* Generic doubly linked list of caller pointers, with a count, an optional
 * element free function and one built-in cursor.
 *
 * Contract:
 *   - list_front / list_back / list_next move the list's one cursor, so two
 *     such loops over one list cannot nest.
 *   - list_foreach walks with a position of its own: walks nest, and the
 *     callback may remove any element (list_remove) or push new ones. A
 *     removed element is never visited again; an element removed during a
 *     walk stays linked (marked dead) until the outermost walk ends.
 *   - Every element that leaves the list through clear, free, pop or remove
 *     goes to the free function when one is set.
 *   - Not thread-safe: the owner's thread only. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*list_free_fn)(void *elem);
typedef struct list_node_s list_node_t;

typedef struct list_s {
  list_node_t *head;
  list_node_t *tail;
  list_node_t *cursor; /* list_front / list_back / list_next */
  int32_t size;        /* live elements */
  int32_t walking;     /* list_foreach calls in progress */
  int32_t dead;        /* removed nodes still linked during a walk */
  list_free_fn free_fn;
} list_t;

/* Null when memory fails. */
list_t *list_new(list_free_fn free_fn);
/* Clears and frees the list; nothing for null. */
void list_free(list_t *list);
void list_clear(list_t *list);
/* Live elements; 0 for null. */
int list_size(list_t *list);
/* 0; -1 for a null list or when memory fails. */
int list_push_back(list_t *list, void *elem);
int list_push_front(list_t *list, void *elem);
/* Removes the last / first element. With a free function it is passed there
 * and null is returned; without one the element itself is returned. Null for
 * an empty list. */
void *list_pop_back(list_t *list);
void *list_pop_front(list_t *list);
/* Removes the first node holding elem (its free function applies). 0, or -1
 * when elem is not in the list. Allowed inside list_foreach. */
int list_remove(list_t *list, void *elem);
/* Calls fn(elem, ud) for every live element in order until fn returns
 * non-zero; that value is returned, else 0. */
int list_foreach(list_t *list, int (*fn)(void *elem, void *ud), void *ud);
/* First / last element, setting the cursor; null when empty. */
void *list_front(list_t *list);
void *list_back(list_t *list);
/* The element after the cursor, moving the cursor; null at the end. */
void *list_next(list_t *list);

#ifdef __cplusplus
}
#endif
