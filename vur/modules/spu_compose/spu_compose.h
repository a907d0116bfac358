// The subtitle compositor of the project's displays ("apple" and the memory
// output). The displays declare RGBA subpicture chromas, so the engine core
// hands them each subpicture separately from the picture, its regions
// rendered in RGBA and positioned the stock way in the coordinates of the
// subpicture's i_original_picture_width x i_original_picture_height. The
// compositor then, for each display call:
//   1. reads s = "sub-text-scale" and pos = "sub-text-position" from the
//      engine instance (placement.h gives p and the fallbacks);
//   2. scales every region to its destination size (stock scale to the
//      picture, times p), bilinear, caching the scaled picture per source
//      picture and size so a cue that stays on screen is scaled once;
//   3. places every region by pos, centred, and stacks them all;
//   4. blends each with the engine's blend filter at i_alpha * 200 / 255,
//      skipping its own cut-off columns and rows (computed per region; the
//      last values are published in "sub-text-copy-strip" and
//      "sub-text-copy-strip-y", which nothing reads back).
//
// Threads: one compositor per display, used on that display's video output
// thread only.
#pragma once

#include <map>
#include <tuple>

#include <vlc_common.h>
#include <vlc_filter.h>
#include <vlc_picture.h>
#include <vlc_picture_pool.h>
#include <vlc_subpicture.h>

namespace vur_spu {

// The subpicture chromas the project's displays declare: RGBA only.
extern const vlc_fourcc_t kSubpictureChromas[];

// True when `sub` is set and has at least one region with a picture.
bool has_regions(const subpicture_t* sub);

class Compositor {
public:
    // `owner`: the display; its engine instance holds the user's settings.
    explicit Compositor(vlc_object_t* owner);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Blends the regions of `sub` into the visible area of `dst`. Returns
    // the number of regions blended.
    int blend(picture_t* dst, const subpicture_t* sub);

    // For a display that must not draw into the picture it was given:
    // a private copy of `pic` with `sub` blended, from a pool of this
    // compositor, or nullptr when `sub` has no regions (or no copy could be
    // made). The caller releases the copy.
    picture_t* blended_copy(picture_t* pic, const subpicture_t* sub);

    // For a display whose picture is the host's buffer: blends `sub` into
    // `pic`, first restoring the unblended pixels when `pic` is the picture
    // (same picture and date) blended last time, so a picture shown again
    // while paused carries no trace of an earlier cue.
    int blend_in_place(picture_t* pic, const subpicture_t* sub);

private:
    picture_t* scaled(picture_t* src, const video_format_t& fmt, int w, int h);
    bool blend_filter_for(const video_format_t& dst);

    vlc_object_t* owner_;
    filter_t* blend_ = nullptr;
    video_format_t blend_fmt_{};
    // Scaled pictures by (source picture, width, height); each entry holds
    // the source so its address stays unique while cached.
    struct Scaled {
        picture_t* source;
        picture_t* picture;
        bool used;
    };
    std::map<std::tuple<const picture_t*, int, int>, Scaled> cache_;
    picture_pool_t* copy_pool_ = nullptr;
    video_format_t copy_fmt_{};
    // blend_in_place: the unblended pixels of the picture blended last.
    picture_t* clean_ = nullptr;
    const picture_t* clean_of_ = nullptr;
    mtime_t clean_date_ = 0;
};

}  // namespace vur_spu
