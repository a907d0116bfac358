#pragma once
/* Asynchronous DNS resolver and its cache.
 *
 * tp_adns_query starts a query: a handle of kind TPCONN_TYPE_ADNS that later
 * reports the name's IPv4 addresses through its callback, on the worker.
 * Literal addresses and cached answers come from a 0 ms timer; other names go
 * as A queries over UDP to every resolver of the list, and the first accepted
 * answer, or the time limit, ends the query. Answers are cached for 12 hours
 * in the settings store; an expired entry still answers a failed query.
 *
 * Two choices of this resolver to keep in mind:
 *   - it asks its own list of public resolvers, not the machine's resolver
 *     configuration (hosts file, local DNS); the system resolver is used only
 *     when no query datagram can be sent at all;
 *   - that fallback is a blocking lookup and stalls the worker while it runs.
 *
 * Worker thread only, except the two configuration calls at the end. */
#include <stdint.h>

#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TP_ADNS_MAX_RESULTS 10      /* results of one query */
#define TP_ADNS_TIME_LIMIT_MS 15000 /* from the send to the end of a query */
#define TP_ADNS_PAYLOAD_SIZE 2048   /* EDNS UDP payload size advertised */
#define TP_ADNS_RECV_SIZE 1024      /* an answer is cut to this */
#define TP_ADNS_MAX_DOMAIN 253      /* longest name that can be asked */
#define ADC_MAX_IPS 5               /* addresses kept per cached name */
#define ADC_LIFETIME_S 43200        /* cache lifetime of an answer, 12 hours */

/* One address: IPv4 in the first 4 bytes (network order) or IPv6 in all 16. */
typedef struct tp_adns_result_s {
  uint32_t is_ipv6;
  uint8_t address[16];
} tp_adns_result_t;

/* cb(query, number of results, results, user_data): once per query, on the
 * worker; 0 results means the query failed. The results are valid during the
 * call. The owner usually destroys the query here (tphnd_destroy). */
typedef void (*tp_adns_cb)(tphnd_t *hnd, int n_results, tp_adns_result_t *results, void *user_data);

typedef struct tp_adns_params_s {
  const char *domain; /* host name, or an IPv4 / IPv6 literal */
  tp_adns_cb cb;
  void *user_data;
  tphnd_t *hnd;       /* out: the query */
} tp_adns_params_t;

/* A cache entry, kept as a pointer in the settings store under
 * "ADC_DOMAIN_<domain>" (the whole name). Entries live for the process. */
typedef struct adc_entry_s {
  uint32_t expires;          /* 1 */
  uint32_t ips[ADC_MAX_IPS]; /* network order */
  uint32_t count;
  uint32_t expiry;           /* g_cur_rel_time_s at which it expires */
} adc_entry_t;

/* Starts a query. 0 with params->hnd set (the callback will come);
 * TP_ERR_PARAM without params, domain or cb, or for a domain longer than
 * TP_ADNS_MAX_DOMAIN characters; TP_ERR_NOMEM; otherwise the failing step's
 * result. On failure no callback comes and nothing is left behind. */
int tp_adns_query(tp_adns_params_t *params);
/* The destroy operation of the ADNS kind: frees the query and releases the
 * handle. A query destroyed before its callback makes no callback. 0. */
int tp_adns_destroy(tphnd_t *hnd);

/* Caches the first count (at most 5) addresses of domain for seconds; an
 * existing entry is updated in place. 0; TP_ERR_PARAM for a null domain or
 * count <= 0; TP_ERR_NOMEM; otherwise the settings store's result. */
int adc_push_cache(const char *domain, const uint32_t *ips, int count, int seconds);
/* The cached addresses and their count, or null (count 0) when there is no
 * entry or it expired. */
const uint32_t *adc_pull_cache(const char *domain, int *count);
/* As adc_pull_cache; with force set, an expired entry is returned too. */
const uint32_t *adc_pull_cache_force(const char *domain, int *count, int force);

/* ---- Configuration (any thread; applies to queries started afterwards) ---- */

/* The resolvers every query is sent to: "ip[:port],ip[:port],..." with IPv4
 * literals and port 53 by default. Null or "" restores the built-in list.
 * 0, or TP_ERR_PARAM (list unchanged) for a malformed entry. */
int tp_adns_set_servers(const char *list);
/* The time limit of a query in ms; 0 or below restores 15,000 ms. */
void tp_adns_set_time_limit(int ms);

#ifdef __cplusplus
}
#endif
