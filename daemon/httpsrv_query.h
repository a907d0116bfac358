/* Query fields of the control API.
 *
 * The query (the text after the first "?") is split at "&"; each part at its
 * first "=" into a name and a value, both percent-decoded ("%3A" gives ":";
 * "+" stays "+"). Names compare whole and exactly. A query is refused as a
 * whole when an escape is malformed, a name or value decodes to a control
 * character (NUL included), a value decodes to QVCH_QVAL_MAX bytes or more,
 * or a name occurs twice. Unknown names are ignored; an empty value counts
 * as missing.
 */
#ifndef QVCH_HTTPSRV_QUERY_H
#define QVCH_HTTPSRV_QUERY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVCH_QVAL_MAX 1024 /* buffer of one decoded value, NUL included */

/* 0 when the whole query is acceptable (null or "" is), else -1. */
int httpsrv_query_check(const char *query);

/* Copies the decoded value of field name into out (QVCH_QVAL_MAX bytes).
 * 1 when present and not empty; 0 when missing or empty (out is ""); -1 when
 * the query is refused (see httpsrv_query_check). */
int httpsrv_parse_query_field(const char *query, const char *name, char *out);

/* An integer field: an optional "-" and 1 to 10 digits within int32.
 * 1 with *out set; 0 when missing or empty (*out keeps its default); -1 when
 * the value is not such a number or the query is refused. */
int httpsrv_parse_int32_query_field(const char *query, const char *name, int32_t *out);

/* The same test on a bare text: 0 with *out set, else -1. */
int httpsrv_parse_int32(const char *text, int32_t *out);

#ifdef __cplusplus
}
#endif

#endif
