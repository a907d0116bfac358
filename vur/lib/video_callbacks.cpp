// The memory video output's API: pictures drawn into the host's memory
// through its callbacks (the engine's libvlc_video_set_callbacks,
// libvlc_video_set_format and libvlc_video_set_format_callbacks).
#include "internal.h"

// Stores the callbacks as address variables on the player, where the vmem output picks them up by
// inheritance when it opens. They therefore have to be set before playback starts, and opaque must
// stay valid for as long as the callbacks can run.
extern "C" void libvlc_video_set_callbacks(libvlc_media_player_t *mp, libvlc_video_lock_cb lock,
                                           libvlc_video_unlock_cb unlock, libvlc_video_display_cb display,
                                           void *opaque)
{
    var_SetAddress(mp, "vmem-lock", reinterpret_cast<void *>(lock));
    var_SetAddress(mp, "vmem-unlock", reinterpret_cast<void *>(unlock));
    var_SetAddress(mp, "vmem-display", reinterpret_cast<void *>(display));
    var_SetAddress(mp, "vmem-data", opaque);
    /* The memory output draws from system memory only. */
    var_SetString(mp, "avcodec-hw", "none");
    // Both choices belong together: vmem hands pictures to the callbacks, so no real window is
    // wanted.
    var_SetString(mp, "vout", "vmem");
    var_SetString(mp, "window", "dummy");
}

extern "C" void libvlc_video_set_format_callbacks(libvlc_media_player_t *mp, libvlc_video_format_cb setup,
                                                  libvlc_video_cleanup_cb cleanup)
{
    var_SetAddress(mp, "vmem-setup", reinterpret_cast<void *>(setup));
    var_SetAddress(mp, "vmem-cleanup", reinterpret_cast<void *>(cleanup));
}

// Fixes one picture layout for the host's buffers. pitch counts bytes per line, not pixels: 640
// pixels of a 4-byte chroma need at least 2560.
extern "C" void libvlc_video_set_format(libvlc_media_player_t *mp, const char *chroma, unsigned width,
                                        unsigned height, unsigned pitch)
{
    var_SetString(mp, "vmem-chroma", chroma);
    var_SetInteger(mp, "vmem-width", width);
    var_SetInteger(mp, "vmem-height", height);
    var_SetInteger(mp, "vmem-pitch", pitch);
}
