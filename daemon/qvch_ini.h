/* INI reader for the daemon's config.ini.
 *
 * Contract:
 * - Loading copies the file (at most QVCH_INI_MAX_SIZE bytes) into one buffer
 *   followed by a NUL and cuts it in place into NUL-terminated tokens: section
 *   headers ("[" and the name), keys, and the value after each key. Lookups
 *   walk the tokens; the values they return point into the buffer and stay
 *   valid until ini_free. A loaded ini_t is never changed, so any number of
 *   threads may read it.
 * - Lines, one pass from the start:
 *   - blanks, tabs, CRs and LFs separate tokens; a UTF-8 byte-order mark at the
 *     very start is skipped, and NUL bytes are read as line feeds;
 *   - "#" or ";" where a line's first token would start begins a comment to
 *     the end of the line;
 *   - "[" begins a section header whose name runs to the first "]" or line
 *     feed (blanks inside are kept, a CR before that line feed is not); the
 *     rest of the line after "]" is read as further tokens;
 *   - any other line is "key = value": blanks around "=" are dropped, the key
 *     keeps inner blanks, the value runs to the end of the line without its
 *     trailing blanks, and "#" or ";" inside it is part of it;
 *   - a value that begins with a double quote is unquoted: it ends at the
 *     closing quote, a CR, a LF or the end of the file; backslash n, r, t give
 *     LF, CR, tab, a backslash before a line end or the end of the file ends
 *     the value, and a backslash before any other character gives that
 *     character; text after the closing quote is dropped;
 *   - a line without "=", with an empty key, with an empty value or with an
 *     empty quoted value is dropped whole.
 * - Section and key names compare without regard to ASCII case. Keys before
 *   the first section header belong to the section "". The first of two equal
 *   keys in a section wins.
 */
#ifndef QVCH_INI_H
#define QVCH_INI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest file the reader takes; config.ini is a few hundred bytes. */
#define QVCH_INI_MAX_SIZE (1024 * 1024)

typedef struct ini_t ini_t;

/* Reads the file at path whole and splits it. Null when the file cannot be
 * opened or read in full, is not a regular file (a folder, FIFO or device: it
 * is opened without blocking and never read), is above QVCH_INI_MAX_SIZE, or
 * memory runs out; then nothing stays allocated. A file of size 0 gives an
 * ini_t without keys. */
ini_t *ini_load(const char *path);

/* Copies len bytes from data (data may be null when len is 0) and splits them
 * as ini_load does; the same limits apply. */
ini_t *ini_load_mem(const char *data, size_t len);

/* Frees the buffer and the record; null is allowed. */
void ini_free(ini_t *ini);

/* The value of the first key named key in the section named section, or null.
 * A null section matches every section. Null ini or key gives null. */
const char *ini_get(const ini_t *ini, const char *section, const char *key);

/* 0 when the key is absent. Otherwise 1, after reading the value with the
 * scan format into dst, or, with a null format, storing the value pointer in
 * *(const char **)dst. A value the format cannot read leaves dst unchanged
 * and still gives 1. */
int ini_sget(const ini_t *ini, const char *section, const char *key, const char *scanfmt, void *dst);

#ifdef __cplusplus
}
#endif

#endif
