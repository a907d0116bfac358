#pragma once
/* The process-wide settings store: one table of named values through which the
 * configuration calls, the transport library's start and the DNS resolver hand
 * values to the code that reads them later.
 *
 * A value is one of three kinds, fixed by the call that wrote it:
 *   text    tp_settings_set        the store's heap copy (malloc)
 *   int32   tp_settings_set_int32  the store's 4-byte heap copy (malloc)
 *   pointer tp_settings_set_ptr    the writer's pointer, never freed here
 * A key holds one value; writing a present key fails with -3 and keeps the old
 * value (pop it, free it, write again to replace it).
 *
 * Not locked: the daemon writes the configuration keys before the worker
 * starts, and afterwards only the worker thread uses the store. */
#include <stdint.h>

#include "dict.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The table, from tp_settings_init to tp_settings_uninit (null otherwise).
 * Its keys are the setting names; its values are the store's own records
 * (kind and value), so read values only through the calls below. */
extern dict_t *g_psets;

/* Creates the store when it does not exist. 0 (also when it exists already),
 * or TP_ERR_NOMEM. */
int tp_settings_init(void);

/* Frees the stored texts and integers, the keys and the table. Pointers stored
 * with tp_settings_set_ptr stay their writers'. Nothing when there is no store. */
void tp_settings_uninit(void);

/* Stores a copy of text under key. 0; TP_ERR_NOMEM when text is null or empty
 * or cannot be copied; -1 no store or null key; -2 no free slot; -3 key
 * present (old value kept); -10 key not copied. On failure nothing is kept. */
int tp_settings_set(const char *key, const char *text);

/* The stored text itself (valid until the key is popped or the store is
 * destroyed), or dflt when the key is absent, holds an integer, or there is
 * no store. */
const char *tp_settings_get(const char *key, const char *dflt);

/* Removes key and returns its value, which now belongs to the caller: a text
 * or integer copy to free with free(), or the pointer as it was stored. Null
 * when absent. */
void *tp_settings_pop(const char *key);

/* Stores a copy of value. Results as tp_settings_set (TP_ERR_NOMEM only when
 * the copy cannot be allocated). */
int tp_settings_set_int32(const char *key, int32_t value);

/* The stored integer, or dflt when the key is absent or does not hold an
 * integer. */
int32_t tp_settings_get_int32(const char *key, int32_t dflt);

/* Stores ptr as it is; it stays the caller's and is never freed by the store.
 * 0; -1 no store or null key; -2 no free slot; -3 key present; -10 out of
 * memory. */
int tp_settings_set_ptr(const char *key, void *ptr);

/* The value stored under key, or dflt when the key is absent. */
void *tp_settings_get_ptr(const char *key, void *dflt);

#ifdef __cplusplus
}
#endif
