/* Hooks of the slow-closing test access.
 *
 * The test puts a pointer to a slowclose_hooks record into the address
 * variable "slowclose-hooks" of the media player; the access finds it by
 * inheritance. The access calls report() with its location when it has
 * opened, when its close begins and when its close ends. report() for
 * SLOWCLOSE_CLOSE_BEGIN may block: the close, and so the input's close,
 * waits until it returns. */
#ifndef SLOWCLOSE_H
#define SLOWCLOSE_H

enum slowclose_step {
    SLOWCLOSE_OPEN = 0,
    SLOWCLOSE_CLOSE_BEGIN = 1,
    SLOWCLOSE_CLOSE_END = 2
};

struct slowclose_hooks {
    void (*report)(void *opaque, int step, const char *location);
    void *opaque;
};

#define SLOWCLOSE_HOOKS_VAR "slowclose-hooks"

#endif
