/* HTTP/1.x message object: a parser that takes a request or response in
 * pieces of any size, and a builder and printer.
 *
 * Contract:
 * - One object per message and per thread; nothing is shared between objects
 *   except the allocation hooks, which are set before any object exists.
 * - Parsing gives the same object however the bytes are cut into pieces. The
 *   head is read line by line (a line ends with CR LF; its length never
 *   counts the CR LF):
 *   1. Empty lines before the first line are skipped.
 *   2. The first line: a line that begins with "HTTP" (any case) is a response
 *      ("HTTP/1.1 404 Not Found"), any other a request ("GET /x HTTP/1.1").
 *      Every separator must occur within the line, else HTTPKG_ERR_FIRST; an
 *      empty field is stored as null.
 *   3. Header lines: the name is the text before the first ":" without the
 *      blanks and tabs at its end; the value follows the ":" and its spaces
 *      and runs to the end of the line. A line with an empty name or value, or
 *      without ":", is ignored. A repeated name replaces the earlier value.
 *   4. The empty line ends the head. With a Content-Length the body is exactly
 *      that many bytes; without one the message completes at the empty line.
 *   5. A complete message (httpkg_parse_be_done) ignores later pieces.
 * - Limits and errors: see httpkg_set_limits and HTTPKG_ERR_. An error is
 *   sticky: every later httpkg_parse gives -1 without reading, until
 *   httpkg_clear. Transfer-Encoding is refused (no chunked bodies).
 * - Every string of the object is a copy it owns; all memory goes through
 *   hp_malloc, hp_calloc, hp_realloc and hp_free.
 */
#ifndef QVCH_HTTPKG_H
#define QVCH_HTTPKG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reasons of the last -1 from httpkg_parse (httpkg_error). */
enum {
  HTTPKG_ERR_LINE = 1,    /* a line above 512 bytes */
  HTTPKG_ERR_FIRST = 2,   /* the first line does not parse */
  HTTPKG_ERR_HEADERS = 3, /* too many headers or head bytes */
  HTTPKG_ERR_LENGTH = 4,  /* a malformed or conflicting Content-Length */
  HTTPKG_ERR_BODY = 5,    /* Content-Length above the body limit */
  HTTPKG_ERR_TE = 6,      /* a Transfer-Encoding header */
  HTTPKG_ERR_NOMEM = 7    /* memory ran out */
};

#define HTTPKG_MAX_LINE 512
#define HTTPKG_DEFAULT_MAX_HEADERS 32
#define HTTPKG_DEFAULT_MAX_HEAD_BYTES 8192
#define HTTPKG_DEFAULT_MAX_BODY 65536

/* Parse states. */
enum { HTTPKG_STATE_FIRST_LINE = 0, HTTPKG_STATE_HEADERS = 1, HTTPKG_STATE_BODY = 2, HTTPKG_STATE_DONE = 3 };

/* Message types (httpkg_type). */
enum { HTTPKG_TYPE_UNKNOWN = -1, HTTPKG_TYPE_REQUEST = 0, HTTPKG_TYPE_RESPONSE = 1 };

typedef struct httpkg_header_s {
  char *name;
  char *value;
  struct httpkg_header_s *next;
} httpkg_header_t;

typedef struct httpkg_s {
  int32_t state;            /* HTTPKG_STATE_ */
  char *scheme;             /* "HTTP" of the protocol token */
  char *version;            /* text after its "/" */
  int32_t type;             /* HTTPKG_TYPE_ */
  char *method;             /* request */
  int32_t status;           /* response */
  char *uri;                /* request */
  char *reason;             /* response */
  httpkg_header_t *headers; /* a new name goes to the head */
  int64_t content_length;   /* Content-Length, 0 when absent */
  char *body;               /* body bytes, then a NUL */
  int64_t body_len;         /* bytes counted into the body */
  char *partial;            /* the line being read (HTTPKG_MAX_LINE + 1 bytes) */
  int32_t partial_len;      /* its length */
  /* Added: limits and the parser's own state. */
  int32_t max_headers;
  int32_t max_head_bytes;
  int64_t max_body;
  int32_t error;      /* HTTPKG_ERR_ of the last -1, else 0 */
  int32_t cr_pending; /* the last head byte read was a CR */
  int32_t nheaders;   /* header lines stored by the parser */
  int32_t head_bytes; /* head bytes read, empty lines included */
  int32_t has_length; /* a Content-Length was parsed */
  int64_t body_cap;   /* bytes allocated for body */
} httpkg_t;

typedef void (*httpkg_body_cb)(httpkg_t *pkg, const char *data, int len, void *user_data);

/* Allocation. Each function calls its hook when one is set, else the system
 * allocator. The hook names are fixed by the interface. */
extern void *(*__hp_hook_malloc)(size_t size);
extern void *(*__hp_hook_calloc)(size_t n, size_t size);
extern void *(*__hp_hook_realloc)(void *p, size_t size);
extern void (*__hp_hook_free)(void *p);
void *hp_malloc(size_t size);
void *hp_calloc(size_t n, size_t size);
void *hp_realloc(void *p, size_t size);
void hp_free(void *p);

/* String helpers. xstrndup: a NUL-terminated copy of n bytes, null when s is
 * null, n is 0 or memory runs out; xstrdup: the same for a whole string.
 * xstr2int, xstr2int64: the leading decimal digits (no sign; 0 when there are
 * none; -1 when they do not fit). xfindbychr: copies [start, first ch) into
 * *out (null when empty) and returns the position after ch, or null when ch
 * does not occur before end; with ch 0 it copies [start, end) and returns end. */
char *xstrndup(const char *s, size_t n);
char *xstrdup(const char *s);
int xstr2int(const char *s);
int64_t xstr2int64(const char *s);
const char *xfindbychr(const char *start, const char *end, int ch, char **out);

/* A zeroed object with type -1 and the default limits; null when memory runs
 * out. httpkg_clear frees every string, header, the line and the body and
 * makes the object ready for the next message (limits are kept);
 * httpkg_del clears and frees. */
httpkg_t *httpkg_new(void);
void httpkg_clear(httpkg_t *pkg);
void httpkg_del(httpkg_t *pkg);

/* Added. Limits of the parser: header lines stored, bytes from the first byte
 * to the end of the empty line, and Content-Length. A negative value restores
 * the default (HTTPKG_DEFAULT_). */
void httpkg_set_limits(httpkg_t *pkg, int max_headers, int max_head_bytes, int64_t max_body);

/* Feeds one piece: 0, or -1 for a malformed message or one above a limit (the
 * reason in httpkg_error). With a body callback the body is not stored: its
 * bytes are counted and handed to cb; the callback must not clear or delete
 * the object. */
int httpkg_parse(httpkg_t *pkg, const char *data, int len, httpkg_body_cb cb, void *user_data);

/* Added. 0, or the HTTPKG_ERR_ reason of the last -1 from httpkg_parse. */
int httpkg_error(const httpkg_t *pkg);

/* True when the message is complete. */
int httpkg_parse_be_done(const httpkg_t *pkg);

/* Accessors. method and uri are null unless the type is request; msg (the
 * reason) is null unless response; status is -1 unless response; type is 2
 * for a null object. httpkg_header: the value of the header whose whole name
 * equals name without regard to case, or null. */
const char *httpkg_scheme(const httpkg_t *pkg);
const char *httpkg_version(const httpkg_t *pkg);
const char *httpkg_method(const httpkg_t *pkg);
const char *httpkg_uri(const httpkg_t *pkg);
const char *httpkg_msg(const httpkg_t *pkg);
int httpkg_status(const httpkg_t *pkg);
int httpkg_type(const httpkg_t *pkg);
int64_t httpkg_content_length(const httpkg_t *pkg);
const char *httpkg_body(const httpkg_t *pkg);
const char *httpkg_header(const httpkg_t *pkg, const char *name);

/* Building. Each gives 0, or -1 for a null object, a refused text or when
 * memory runs out (the object keeps its earlier value then). Header names
 * with CR, LF, ":", blanks or tabs, empty names and values with CR or LF are
 * refused. httpkg_set_header replaces the value of the header with that whole
 * name (any case) and keeps its stored name, else adds the header at the head
 * of the list. httpkg_set_header_by_fmt formats the value into at most 255
 * characters. httpkg_set_body copies len bytes as the body. */
int httpkg_set_scheme(httpkg_t *pkg, const char *scheme, const char *version);
int httpkg_set_req_line(httpkg_t *pkg, const char *method, const char *uri);
int httpkg_set_resp_line(httpkg_t *pkg, int status, const char *reason);
int httpkg_set_header(httpkg_t *pkg, const char *name, const char *value);
int httpkg_set_header_by_fmt(httpkg_t *pkg, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int httpkg_set_body(httpkg_t *pkg, const char *data, int64_t len);

/* Printing into a buffer of httpkg_head_size, httpkg_body_size or
 * httpkg_size bytes; each returns the position after what it wrote. The body
 * is the stored one (none when it was parsed with a body callback). The first
 * line is "%s/%s %d %s\r\n" (scheme, version, status, reason) for a response
 * and "%s %s %s/%s\r\n" (method, uri, scheme, version) otherwise; headers
 * follow as "%s: %s\r\n" in list order, then an empty line. A null scheme
 * prints "HTTP", a null version "1.1", other null fields "". No terminating
 * NUL is written. */
char *httpkg_print_head(const httpkg_t *pkg, char *buf);
char *httpkg_print_body(const httpkg_t *pkg, char *buf);
char *httpkg_print(const httpkg_t *pkg, char *buf);
int64_t httpkg_head_size(const httpkg_t *pkg);
int64_t httpkg_body_size(const httpkg_t *pkg);
int64_t httpkg_size(const httpkg_t *pkg);

#ifdef __cplusplus
}
#endif

#endif
