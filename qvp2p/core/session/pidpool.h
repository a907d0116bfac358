#pragma once
/* Peer-id pool: one shared copy of each remote peer id, referenced by the
 * session's connect context, its tunnel manager and its service manager.
 *
 * 128 entries, filled in order and never blanked again; an entry whose count
 * fell to 0 keeps its text until another id takes it. A new id takes the
 * first blank entry, else the unreferenced entry released longest ago. Ids
 * longer than 63 characters are cut to 63 (the exported calls refuse them
 * before they get here). Worker thread only; no lock. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVP_PID_POOL_SIZE 128
#define QVP_PID_LEN 64

typedef struct qvp_pid_s {
  char pid[QVP_PID_LEN]; /* at most 63 characters; blank while pid[0] is 0 */
  int16_t ref_count;
  int16_t age;           /* the release counter at the last release */
} qvp_pid_t;

extern qvp_pid_t g_pids[QVP_PID_POOL_SIZE];
extern int16_t g_pid_releases; /* grows by 1 per release, wraps */

/* The pooled copy of id with one more reference; null for a null id or when
 * every entry is referenced ("fatal error, peerid pool is full"). */
char *qvp_pid_ref(const char *id);
/* One reference less (not below 0). Pointers that are not an entry's text
 * are ignored. */
void qvp_pid_unref(const char *entry);
/* Blanks the whole pool (tests). */
void qvp_pid_pool_reset(void);

#ifdef __cplusplus
}
#endif
