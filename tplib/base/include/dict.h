#pragma once
/* dict_t: an open-addressing hash table keyed by text (MurmurHash2, seed
 * 0x0BADCAFE). The table copies keys; values are the caller's pointers. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dict_slot_s {
  char *key;     /* the table's own copy, null for a free slot */
  void *value;   /* the caller's pointer */
  uint32_t hash; /* hash of the whole key */
} dict_slot_t;

typedef struct dict_s {
  uint32_t size;     /* entries */
  uint32_t capacity; /* slots, a power of two, 32 at creation */
  dict_slot_t *slots;
} dict_t;

#define DICT_INIT_CAPACITY 32
#define DICT_GROW_LIMIT 32000

/* Results of dict_push (the settings store passes them on). */
enum {
  DICT_OK = 0,
  DICT_ERR_PARAM = -1,  /* null table or key */
  DICT_ERR_FULL = -2,   /* no free slot */
  DICT_ERR_EXISTS = -3, /* the key is present; its value stays */
  DICT_ERR_NOMEM = -10  /* the key could not be copied */
};

dict_t *dict_new(void);
/* A DICT_ result; on any failure nothing is kept. */
int dict_push(dict_t *d, const char *key, void *value);
void *dict_pull(dict_t *d, const char *key, void *dflt);
void *dict_pop(dict_t *d, const char *key);
int dict_scan(dict_t *d, int pos, const char **key, void **value);
int dict_size(dict_t *d);
void dict_del(dict_t *d);
void dict_del2(dict_t *d, void (*free_fn)(void *));
uint32_t dict_hash(const void *key, int len);

#ifdef __cplusplus
}
#endif
