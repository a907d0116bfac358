/* The one writer of source errors for the engine modules of the system.
 *
 * A module that meets the reason of a failure (an HTTP status, the server's
 * JSON error text, an FFmpeg error code) writes it on the engine instance
 * that obj belongs to, in this order, with the engine's variable calls:
 *
 *   1. "source-error-msg" := msg, only when msg is given;
 *   2. "source-error-code" := code;
 *   3. "source-error" := true.
 *
 * The layer reports the pending error once, when the input ends or fails to
 * open (see vur/lib/source_errors.h). Codes: HTTP statuses are positive, -1
 * means "no status" (a broken connection), FFmpeg's error codes are
 * negative; consumers tell them apart by sign.
 *
 * Any thread; each write takes only the instance's variable lock.
 */
#ifndef VUR_SRC_SOURCE_ERROR_H
#define VUR_SRC_SOURCE_ERROR_H

#include <vlc_common.h>

#ifdef __cplusplus
extern "C" {
#endif

void vur_source_error_set(vlc_object_t *obj, int64_t code, const char *msg);

#ifdef __cplusplus
}
#endif

#endif
