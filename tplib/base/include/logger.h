#pragma once
/* The daemon's file logger: one line per logger_print call,
 *   <L>:<MMDDhhmmss.mmm>:<pid>:<text>\n
 * with the level letter of "TDIWE", the local time of the cached wall clock
 * and at most 4088 characters before the newline. At the size limit the file is
 * rotated, keeping maxcount files, the current one included. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the logger once: level 0..5 (other values keep the current level),
 * maxsize and maxcount when above 0, path (null or "" is standard output).
 * Returns 0, or the system error number when the file cannot be opened.
 * A logger that is already open is left as it is (result 0). */
int logger_init(int level, int maxsize, int maxcount, const char *path);

/* Closes a log file (standard output stays in use) and clears the path. */
void logger_uninit(void);

/* Writes one line when level >= loglev, level < 5 and the logger is open. */
void logger_print(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Starts the file again, renaming the numbered older files; internal. */
void logger_rotate(void);

#ifdef __cplusplus
}
#endif
