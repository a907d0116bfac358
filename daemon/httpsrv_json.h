/* The control API's JSON bodies: one flat object.
 *
 * httpsrv_reply_json_fmt(out, ...) takes (type, key, value) triples ended by
 * HSJ_END: HSJ_INT writes "key":int, HSJ_STR writes "key":"text" with '"',
 * '\' and characters below 0x20 escaped ('\n' and the like as \u00XX).
 * Keys are written as given (the callers' keys are plain words). The body is
 * at most QVCH_JSON_MAX - 1 characters; out holds QVCH_JSON_MAX bytes.
 */
#ifndef QVCH_HTTPSRV_JSON_H
#define QVCH_HTTPSRV_JSON_H

#ifdef __cplusplus
extern "C" {
#endif

#define QVCH_JSON_MAX 1024
enum { HSJ_INT = 1, HSJ_STR = 2, HSJ_END = 9 };

/* The body's length, or -1 when it does not fit (out is then ""). */
int httpsrv_reply_json_fmt(char *out, ...);

#ifdef __cplusplus
}
#endif

#endif
