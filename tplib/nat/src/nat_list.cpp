// Generic list: removal during walks marks nodes dead; the outermost walk
// unlinks them when it ends.
#include "nat_list.h"

#include <stdlib.h>

// Keeps caller pointers in a doubly linked list that tolerates removal while list_foreach runs.
// Pops, list_remove and list_clear all go through take, which unlinks a node at once when no walk
// is active and otherwise leaves its links in place for the walk to follow. size counts live
// elements only, dead the marked nodes still linked. The cursor behind list_front, list_back and
// list_next is separate from these walks and is dropped when its node is taken.
struct list_node_s {
  list_node_t *prev;
  list_node_t *next;
  void *elem;
  int dead;
};

namespace {

void unlink_node(list_t *l, list_node_t *n) {
  if (n->prev) n->prev->next = n->next; else l->head = n->next;
  if (n->next) n->next->prev = n->prev; else l->tail = n->prev;
  if (l->cursor == n) l->cursor = nullptr;
  free(n);
}

// Takes the node's element out of the list and hands it to the free function.
void *take(list_t *l, list_node_t *n) {
  void *elem = n->elem;
  --l->size;
  if (l->walking > 0) {
    n->dead = 1;
    n->elem = nullptr;
    ++l->dead;
    if (l->cursor == n) l->cursor = nullptr;
  } else {
    unlink_node(l, n);
  }
  // With a free function the element is gone here, so the pop functions return null even when they
  // removed something.
  if (l->free_fn) {
    l->free_fn(elem);
    return nullptr;
  }
  return elem;
}

list_node_t *live_from(list_node_t *n, bool forward) {
  while (n && n->dead) n = forward ? n->next : n->prev;
  return n;
}

void purge_dead(list_t *l) {
  for (list_node_t *n = l->head; n && l->dead > 0;) {
    list_node_t *next = n->next;
    if (n->dead) {
      unlink_node(l, n);
      --l->dead;
    }
    n = next;
  }
}

// During a list_foreach an element added at the back is still visited, one added at the front is
// not.
int push(list_t *l, void *elem, bool back) {
  if (!l) return -1;
  auto *n = static_cast<list_node_t *>(calloc(1, sizeof(list_node_t)));
  if (!n) return -1;
  n->elem = elem;
  if (back) {
    n->prev = l->tail;
    if (l->tail) l->tail->next = n; else l->head = n;
    l->tail = n;
  } else {
    n->next = l->head;
    if (l->head) l->head->prev = n; else l->tail = n;
    l->head = n;
  }
  ++l->size;
  return 0;
}

}  // namespace

extern "C" list_t *list_new(list_free_fn free_fn) {
  auto *l = static_cast<list_t *>(calloc(1, sizeof(list_t)));
  if (l) l->free_fn = free_fn;
  return l;
}

extern "C" void list_clear(list_t *l) {
  if (!l) return;
  for (list_node_t *n = l->head; n;) {
    list_node_t *next = n->next;
    // Nodes already marked are skipped, or size would be lowered twice for them.
    if (!n->dead) take(l, n);
    n = next;
  }
}

extern "C" void list_free(list_t *l) {
  if (!l) return;
  l->walking = 0;  // freeing from inside a walk is the caller's fault; free all
  list_clear(l);
  // A count this high keeps purge_dead from stopping before the end of the list.
  l->dead = 1 << 30;
  purge_dead(l);
  free(l);
}

extern "C" int list_size(list_t *l) { return l ? l->size : 0; }
extern "C" int list_push_back(list_t *l, void *elem) { return push(l, elem, true); }
extern "C" int list_push_front(list_t *l, void *elem) { return push(l, elem, false); }

extern "C" void *list_pop_back(list_t *l) {
  list_node_t *n = l ? live_from(l->tail, false) : nullptr;
  return n ? take(l, n) : nullptr;
}

extern "C" void *list_pop_front(list_t *l) {
  list_node_t *n = l ? live_from(l->head, true) : nullptr;
  return n ? take(l, n) : nullptr;
}

// Compares pointers, not contents, and removes just the first match.
extern "C" int list_remove(list_t *l, void *elem) {
  if (!l) return -1;
  for (list_node_t *n = l->head; n; n = n->next) {
    if (!n->dead && n->elem == elem) {
      take(l, n);
      return 0;
    }
  }
  return -1;
}

extern "C" int list_foreach(list_t *l, int (*fn)(void *elem, void *ud), void *ud) {
  if (!l || !fn) return 0;
  ++l->walking;
  int ret = 0;
  for (list_node_t *n = l->head; n; n = n->next) {
    if (n->dead) continue;
    ret = fn(n->elem, ud);
    if (ret != 0) break;
  }
  if (--l->walking == 0 && l->dead > 0) purge_dead(l);
  return ret;
}

extern "C" void *list_front(list_t *l) {
  if (!l) return nullptr;
  l->cursor = live_from(l->head, true);
  return l->cursor ? l->cursor->elem : nullptr;
}

extern "C" void *list_back(list_t *l) {
  if (!l) return nullptr;
  l->cursor = live_from(l->tail, false);
  return l->cursor ? l->cursor->elem : nullptr;
}

// Returns null once the current element has been removed, so step on before removing the one just
// seen.
extern "C" void *list_next(list_t *l) {
  if (!l || !l->cursor) return nullptr;
  l->cursor = live_from(l->cursor->next, true);
  return l->cursor ? l->cursor->elem : nullptr;
}
