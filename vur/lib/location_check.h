/* Locations the engine core is never given.
 *
 * The core splits every location it opens at "://". For one without it the
 * core leaves its fragment pointer unset and dereferences it as soon as an
 * access module has accepted the rest (every access is tried, and the RIST
 * access accepts an empty address): the input thread crashes. A location
 * whose percent-decoded path holds a NUL byte names one file and opens
 * another (the decoded NUL ends the path), or the folder above it.
 *
 * The layer refuses both before any input, slave source or parse is created
 * for them: the media player's play (and the worker's deferred play), a
 * slave added to a player or its media, and a media parse.
 */
#ifndef VUR_LIB_LOCATION_CHECK_H
#define VUR_LIB_LOCATION_CHECK_H

/* NULL when the core may open location; otherwise a static text naming the
 * problem, for the source error and the API error message. A location is a
 * scheme ("access" or "access/demux": a letter, then letters, digits, "+",
 * "-", "." and "_"), "://", and a remainder whose path (up to "?" or "#";
 * for "file" up to "#") decodes to no NUL byte. */
const char *vur_location_problem(const char *location);

#endif
