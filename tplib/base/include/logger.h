#pragma once
/* The daemon's file logger: one line per logger_print call,
 *   <L>:<MMDDhhmmss.mmm>:<pid>:<text>\n
 * with the level letter of "TDIWE", the local time of the cached wall clock
 * and at most 4088 characters before the newline. At the size limit the file is
 * rotated, keeping maxcount files, the current one included.
 *
 * One mutex covers the write, the size count and the rotation, so a line never
 * goes to a descriptor number that a rotation on another thread has closed.
 * The file is private to its owner (mode 0600), also after a rotation. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOGGER_LINE_MAX 4088          /* characters of a line before its newline */
#define LOGGER_PATH_MAX 255           /* characters of the log path */
#define LOGGER_DEFAULT_MAXSIZE 5242880 /* 5 MiB */

/* State of the logger. Written under the logger's lock; read them only while
 * no other thread logs (tests, diagnostics). */
extern const char loglev_text[]; /* "TDIWE", indexed by level */
extern int logfd;                /* -1 closed, 1 standard output, else the file */
extern char curlogpath[LOGGER_PATH_MAX + 1]; /* empty: standard output */
extern int32_t curlogsize;       /* bytes written to the current file */
extern int32_t maxlogsize;       /* rotation size, initially 5 MiB */
extern int32_t maxlogcnt;        /* files kept, the current one included; initially 1 */

/* Opens the logger once: level 0..5 (other values keep the current level),
 * maxsize and maxcount when above 0, path (null or "" is standard output).
 * Returns 0, or the system error number when the file cannot be opened.
 * A logger that is already open is left as it is (result 0). */
int logger_init(int level, int maxsize, int maxcount, const char *path);

/* Closes a log file (standard output stays in use) and clears the path. */
void logger_uninit(void);

/* Writes one line when level >= loglev, level < 5 and the logger is open. */
void logger_print(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Starts the file again, renaming the numbered older files; internal. Does
 * nothing unless the logger is open on a file. */
void logger_rotate(void);

#ifdef __cplusplus
}
#endif
