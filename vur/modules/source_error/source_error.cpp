/*
 * Records a failure on the engine instance, raising the flag last so the details are already
 * stored by then.
 */
#include "source_error.h"

#include <vlc_variables.h>

extern "C" void vur_source_error_set(vlc_object_t *obj, int64_t code, const char *msg)
{
    libvlc_int_t *libvlc = obj->obj.libvlc;
    if (msg != nullptr)
        var_SetString(libvlc, "source-error-msg", msg);
    var_SetInteger(libvlc, "source-error-code", code);
    var_SetBool(libvlc, "source-error", true);
}
