/* The video output's half of the frame-drop feedback, for the project's own
 * displays ("apple" and the memory output), which see every picture the
 * output shows.
 *
 *  - The display's parent, the video output object, carries the boolean
 *    "drop-demux-frame" (not inherited), created by the first display of
 *    that output with the callback drop_demux_frame; the callback mirrors
 *    every write (also one that does not change the value) into the
 *    boolean VUR_DROP_REQUEST_VAR of the output's own parent, the media
 *    player object, where the wrapping demuxer reads it (demux_drop.h).
 *  - For every picture shown, the detector (drop_detector.h) gets the
 *    picture's date, the rate (the "rate" of the nearest object above the
 *    display that has one; 0 when none has), the source's frame rate, the
 *    current time and the demuxer's count of seeks and pause changes
 *    (VUR_DROP_TIMELINE_VAR on the media player); each switch it makes is
 *    written into the variable, and switching on logs "drop demux frame,
 *    frame rate: %d, rate: %f, droped: %d" (or the same without the count
 *    when lateness decided). "droped" is spelt as the host's log readers
 *    expect it.
 *  - A display that opens starts with dropping off for itself; the
 *    variable keeps its value.
 *  - A host can switch the feedback off with a boolean "drop-demux-feedback"
 *    set false on the media player (or any object above the display),
 *    read when the display opens.
 *
 * Video output thread only. */
#ifndef VUR_DROP_FEEDBACK_VOUT_DROP_H
#define VUR_DROP_FEEDBACK_VOUT_DROP_H

#include <vlc_common.h>
#include <vlc_picture.h>
#include <vlc_vout_display.h>

#include "drop_feedback/drop_detector.h"

class vur_vout_drop {
public:
    explicit vur_vout_drop(vout_display_t *vd);
    vur_vout_drop(const vur_vout_drop &) = delete;
    vur_vout_drop &operator=(const vur_vout_drop &) = delete;

    /* A picture is being shown. */
    void picture(const picture_t *pic);

private:
    vout_display_t *vd_;
    vlc_object_t *vout_ = nullptr;      /* carries "drop-demux-frame"; NULL: feedback off */
    vlc_object_t *rate_owner_ = nullptr; /* carries "rate"; may be NULL */
    vur_drop::Detector detector_;
};

#endif
