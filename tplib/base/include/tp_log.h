#pragma once
/* Log levels and the logging macro every daemon call site uses. */
#include <stdint.h>

#include "logger.h"

#define LOGLEV_TRACE 0
#define LOGLEV_DEBUG 1
#define LOGLEV_INFO 2
#define LOGLEV_WARN 3
#define LOGLEV_ERROR 4
#define LOGLEV_OFF 5

#ifdef __cplusplus
extern "C" {
#endif

/* The current level: lines below it are skipped by the caller, arguments
 * included. Initially LOGLEV_INFO. */
extern int32_t loglev;

#ifdef __cplusplus
}
#endif

/* TPLOG(level, fmt, ...): one log line "<func>:<line> <text>" when level is at
 * least loglev. The format is checked by the compiler. */
#define TPLOG(level, fmt, ...)                                                        \
  do {                                                                                \
    if (loglev <= (level))                                                            \
      logger_print((level), "%s:%u " fmt, __func__, (unsigned)__LINE__, ##__VA_ARGS__); \
  } while (0)
