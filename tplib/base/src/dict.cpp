// dict_t: open-addressing hash table keyed by text.
//
// One probe routine serves insertion and lookup. A free slot is marked only by
// its null key (there is no mark for a removed entry), so a lookup never stops
// at a free slot: it runs until the key is found or, once the perturbation has
// reached 0, the whole table has been probed once more. The slot order, the
// probe sequence and the growth steps are observable (dict_scan, NAT traversal
// derives ports from dict_hash) and must not change.
#include "dict.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t k_mult = 0x5BD1E995u;
constexpr uint32_t k_seed = 0x0BADCAFEu;

// Two keys are the same only when both are non-empty, of the same length and
// of the same bytes; the empty key therefore is never found.
bool same_key(const dict_slot_t &s, uint32_t hash, const char *key) {
  return s.key && s.hash == hash && key[0] != '\0' && strcmp(s.key, key) == 0;
}

// The slot for key: for an insertion the first slot of the sequence that is
// free or holds the same key, for a lookup the slot holding the key; null when
// the sequence ends without an answer.
dict_slot_t *probe(dict_slot_t *slots, uint32_t capacity, const char *key, uint32_t hash, bool insert) {
  if (!slots || capacity == 0) return nullptr;
  const uint32_t mask = capacity - 1;
  auto answers = [&](const dict_slot_t &s) { return (insert && !s.key) || same_key(s, hash, key); };
  uint32_t i = hash & mask;
  if (answers(slots[i])) return &slots[i];
  uint32_t perturb = hash;
  for (uint32_t budget = capacity; budget > 0;) {
    i = (5 * i + 1 + perturb) & mask;
    if (answers(slots[i])) return &slots[i];
    if (perturb == 0) --budget;
    perturb >>= 5;
  }
  return nullptr;
}

dict_slot_t *find(dict_t *d, const char *key) {
  if (!d || !key) return nullptr;
  return probe(d->slots, d->capacity, key, dict_hash(key, (int)strlen(key)), false);
}

// Doubles the table: every entry moves, in slot order and with its stored
// hash, into a zeroed array of twice the slots. On allocation failure the
// table stays as it was.
void grow(dict_t *d) {
  const uint32_t cap = d->capacity * 2;
  auto *slots = static_cast<dict_slot_t *>(calloc(cap, sizeof(dict_slot_t)));
  if (!slots) return;
  dict_slot_t *old = d->slots;
  const uint32_t old_cap = d->capacity;
  d->slots = slots;
  d->capacity = cap;
  d->size = 0;
  for (uint32_t i = 0; i < old_cap; ++i) {
    const dict_slot_t &s = old[i];
    if (!s.key) continue;
    // Twice the slots always leave a free one, and the 5i+1 sequence visits
    // every slot once the perturbation is spent.
    dict_slot_t *dst = probe(slots, cap, s.key, s.hash, true);
    *dst = s;
    ++d->size;
  }
  free(old);
}

}  // namespace

extern "C" uint32_t dict_hash(const void *key, int len) {
  if (!key || len <= 0) return 0;
  const auto *p = static_cast<const uint8_t *>(key);
  uint32_t h = k_seed ^ (uint32_t)len;
  int n = len;
  for (; n >= 4; n -= 4, p += 4) {
    uint32_t k = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    k *= k_mult;
    k ^= k >> 24;
    k *= k_mult;
    h = (h * k_mult) ^ k;
  }
  switch (n) {
    case 3:
      h ^= (uint32_t)p[2] << 16;
      [[fallthrough]];
    case 2:
      h ^= (uint32_t)p[1] << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= k_mult;
  }
  h ^= h >> 13;
  h *= k_mult;
  h ^= h >> 15;
  return h;
}

extern "C" dict_t *dict_new(void) {
  auto *d = static_cast<dict_t *>(calloc(1, sizeof(dict_t)));
  if (!d) return nullptr;
  d->slots = static_cast<dict_slot_t *>(calloc(DICT_INIT_CAPACITY, sizeof(dict_slot_t)));
  if (!d->slots) {
    free(d);
    return nullptr;
  }
  d->capacity = DICT_INIT_CAPACITY;
  return d;
}

extern "C" int dict_push(dict_t *d, const char *key, void *value) {
  if (!d || !key) return DICT_ERR_PARAM;
  const size_t len = strlen(key);
  auto *copy = static_cast<char *>(malloc(len + 1));
  if (!copy) return DICT_ERR_NOMEM;
  memcpy(copy, key, len + 1);

  // The table doubles only once full (32 slots take 32 entries), and stops
  // at 32,768 slots.
  if (d->size >= d->capacity && d->capacity > 0 && d->capacity < DICT_GROW_LIMIT) grow(d);

  const uint32_t hash = dict_hash(key, (int)len);
  dict_slot_t *s = probe(d->slots, d->capacity, key, hash, true);
  if (!s || s->key) {
    free(copy);
    return s ? DICT_ERR_EXISTS : DICT_ERR_FULL;
  }
  s->key = copy;
  s->value = value;
  s->hash = hash;
  ++d->size;
  return DICT_OK;
}

extern "C" void *dict_pull(dict_t *d, const char *key, void *dflt) {
  dict_slot_t *s = find(d, key);
  return s ? s->value : dflt;
}

extern "C" void *dict_pop(dict_t *d, const char *key) {
  dict_slot_t *s = find(d, key);
  if (!s) return nullptr;
  void *value = s->value;
  free(s->key);
  *s = dict_slot_t{};
  --d->size;
  return value;
}

extern "C" int dict_scan(dict_t *d, int pos, const char **key, void **value) {
  if (!key || !value) return -1;
  if (d && pos >= 0) {
    for (uint32_t i = (uint32_t)pos; i < d->capacity; ++i) {
      if (d->slots[i].key) {
        *key = d->slots[i].key;
        *value = d->slots[i].value;
        return (int)i + 1;
      }
    }
  }
  *key = nullptr;
  *value = nullptr;
  return -1;
}

extern "C" int dict_size(dict_t *d) { return d ? (int)d->size : 0; }

extern "C" void dict_del2(dict_t *d, void (*free_fn)(void *)) {
  if (!d) return;
  for (uint32_t i = 0; i < d->capacity; ++i) {
    dict_slot_t &s = d->slots[i];
    if (!s.key) continue;
    free(s.key);
    if (free_fn && s.value) free_fn(s.value);
  }
  free(d->slots);
  d->slots = nullptr;
  d->capacity = 0;
  d->size = 0;
}

extern "C" void dict_del(dict_t *d) { dict_del2(d, nullptr); }
