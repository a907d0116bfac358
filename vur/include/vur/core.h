/* Tolvan engine API: instance, errors, versions and log bridge.
 *
 * The engine API of the player. Names, signatures, enumeration values and
 * record layouts are those of the media engine's stock C API, so code written
 * for the stock API builds against these headers unchanged. */
#ifndef VUR_CORE_H
#define VUR_CORE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VUR_API __attribute__((visibility("default")))
#else
#define VUR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** An engine instance. Reference counted; one per player. */
typedef struct libvlc_instance_t libvlc_instance_t;
/** Time in milliseconds. */
typedef int64_t libvlc_time_t;

/** Last error message of the calling thread, or NULL. */
VUR_API const char *libvlc_errmsg(void);
/** Clears the calling thread's error message. */
VUR_API void libvlc_clearerr(void);
/** Sets the calling thread's error message (printf-style). */
VUR_API const char *libvlc_printerr(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));

/**
 * Creates an engine instance. The engine's option parser reads argv like a
 * command line. The instance does not load or save a configuration file.
 * Returns NULL on failure.
 */
VUR_API libvlc_instance_t *libvlc_new(int argc, const char *const *argv);
VUR_API void libvlc_release(libvlc_instance_t *p_instance);
VUR_API void libvlc_retain(libvlc_instance_t *p_instance);

VUR_API const char *libvlc_get_version(void);
VUR_API const char *libvlc_get_compiler(void);
/** The changeset text of this engine, "1.00.252-1-ga1d48016". */
VUR_API const char *libvlc_get_changeset(void);
/** Publish version: the same text as libvlc_get_changeset(); not to be freed. */
VUR_API const char *libvlc_get_publish_version(void);

/** Frees memory that an engine function handed to the caller. */
VUR_API void libvlc_free(void *ptr);

/** The engine clock in microseconds. */
VUR_API int64_t libvlc_clock(void);
static inline int64_t libvlc_delay(int64_t pts) { return pts - libvlc_clock(); }

/* ---- log bridge ---- */

enum libvlc_log_level {
    LIBVLC_DEBUG = 0,
    LIBVLC_NOTICE = 2,
    LIBVLC_WARNING = 3,
    LIBVLC_ERROR = 4
};

/** The context of one log message: the engine core's own log record, so
 *  that a sink may also read its function name and thread id. */
typedef struct vlc_log_t libvlc_log_t;

VUR_API void libvlc_log_get_context(const libvlc_log_t *ctx, const char **module,
                                    const char **file, unsigned *line);
VUR_API void libvlc_log_get_object(const libvlc_log_t *ctx, const char **name,
                                   const char **header, uintptr_t *id);

typedef void (*libvlc_log_cb)(void *data, int level, const libvlc_log_t *ctx,
                              const char *fmt, va_list args);

/** Installs the instance's log sink (replacing any earlier one). The sink
 *  runs on any engine thread. */
VUR_API void libvlc_log_set(libvlc_instance_t *p_instance, libvlc_log_cb cb, void *data);
/** Removes the sink; when it returns, the sink is no longer running. */
VUR_API void libvlc_log_unset(libvlc_instance_t *p_instance);

#ifdef __cplusplus
}
#endif

#ifndef VUR_NO_CORE_LOG_RECORD
/* The record behind libvlc_log_t, laid out as the engine core defines it.
 * Defined here unless the engine's own headers are in use. */
#ifndef VLC_MESSAGES_H_
typedef struct vlc_log_t {
    uintptr_t i_object_id;
    const char *psz_object_type;
    const char *psz_module;
    const char *psz_header;
    const char *file;
    int line;
    const char *func;
    unsigned long tid;
} vlc_log_t;
#endif
#endif

#endif
