/* Source errors and input states.
 *
 * A source module that meets an error (an HTTP status, the error text of
 * the NAS) writes three variables on the engine instance: the flag
 * "source-error", "source-error-code" and "source-error-msg". The layer
 * reports a pending error once, as libvlc_MediaPlayerSourceError with code and message:
 *
 *  - when the opening fails (the input reaches ERROR before PLAYING);
 *  - when the input ends, unless the input ended less than 3.25 s before the
 *    end of the media (a source that fails on its last bytes has played
 *    everything anyway).
 *
 * The code 416 (a range past the end: what an HTTP source meets when it
 * reads beyond the last byte) is never reported. A reported error clears the
 * flag; one that is not reported stays pending until the next reset, which
 * comes with every input the layer creates and every parse request.
 */
#ifndef VUR_LIB_SOURCE_ERRORS_H
#define VUR_LIB_SOURCE_ERRORS_H

#include <cstdint>

/* What the end of an input does with the source-error variables. */
enum class vur_end_verdict {
    none,      /* no error pending */
    code_416,  /* pending, but a read past the end: never reported */
    near_end,  /* pending, but the input ended within 3.25 s of the length */
    report,    /* report it */
};

/* The closest distance between time and length that still counts as
 * "ended before the end" is 3.25 s (in microseconds, exclusive). */
constexpr int64_t kVurNearEndUs = 3249999;

/* The rule at the end of an input. code_readable false counts as "not 416".
 * length and time are the input's, in microseconds (0: unknown); distance
 * receives |length - time| when both are known. */
vur_end_verdict vur_source_error_end_rule(bool flag, bool code_readable, int64_t code, int64_t length,
                                          int64_t time, int64_t *distance);

#endif
