/*
 * Draws subtitle regions into a video picture with the engine's software blend filter. The core
 * path is Compositor::blend, which first sizes and places the regions, then stacks them, and
 * blends only after the final positions are known. blended_copy and blend_in_place wrap it for
 * displays that need an untouched source or a reused buffer. The blend filter, copy pool, scaled
 * pictures and clean snapshot live across calls and are replaced when the format, the cue or the
 * picture they belong to changes.
 */
#include "spu_compose.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "placement.h"
#include "rgba_scale.h"

namespace vur_spu {

// The 0 ends the list.
const vlc_fourcc_t kSubpictureChromas[] = {VLC_CODEC_RGBA, 0};

bool has_regions(const subpicture_t* sub) {
    if (sub == nullptr) return false;
    for (const subpicture_region_t* r = sub->p_region; r != nullptr; r = r->p_next)
        if (r->p_picture != nullptr) return true;
    return false;
}

namespace {

// The type is checked before the read, so a missing variable or one of another type yields nullopt
// and the caller's fallback applies instead of a misleading 0.
std::optional<int64_t> instance_int(vlc_object_t* obj, const char* name) {
    if ((var_Type(obj->obj.libvlc, name) & VLC_VAR_CLASS) != VLC_VAR_INTEGER) return std::nullopt;
    return var_GetInteger(obj->obj.libvlc, name);
}

// Compares the fields that decide whether an existing blend filter or copy pool still fits a
// picture. Other format fields, such as the aspect ratio, are left out and do not force a rebuild.
bool same_layout(const video_format_t& a, const video_format_t& b) {
    return a.i_chroma == b.i_chroma && a.i_width == b.i_width && a.i_height == b.i_height &&
           a.i_visible_width == b.i_visible_width && a.i_visible_height == b.i_visible_height &&
           a.i_x_offset == b.i_x_offset && a.i_y_offset == b.i_y_offset && a.i_rmask == b.i_rmask &&
           a.i_gmask == b.i_gmask && a.i_bmask == b.i_bmask;
}

// A picture without mapped planes has no pixels the processor could blend into or copy.
bool has_planes(const picture_t* pic) { return pic->i_planes > 0 && pic->p[0].p_pixels != nullptr; }

}  // namespace

Compositor::Compositor(vlc_object_t* owner) : owner_(owner) {}

Compositor::~Compositor() {
    // Each entry owns two references, the scaled picture and the hold on its source, and both must
    // be dropped.
    for (auto& [key, s] : cache_) {
        picture_Release(s.picture);
        picture_Release(s.source);
    }
    if (blend_ != nullptr) filter_DeleteBlend(blend_);
    if (copy_pool_ != nullptr) picture_pool_Release(copy_pool_);
    if (clean_ != nullptr) picture_Release(clean_);
}

bool Compositor::blend_filter_for(const video_format_t& dst) {
    // When an earlier creation failed, blend_ is null and this test fails even for an equal
    // format, so the next call tries again.
    if (blend_ != nullptr && same_layout(blend_fmt_, dst)) return true;
    if (blend_ != nullptr) filter_DeleteBlend(blend_);
    blend_fmt_ = dst;
    blend_ = filter_NewBlend(owner_, &dst);
    return blend_ != nullptr;
}

// The returned picture belongs to the cache. The caller must not release it and may use it only
// until the sweep at the end of the blend call.
picture_t* Compositor::scaled(picture_t* src, const video_format_t& fmt, int w, int h) {
    const auto key = std::make_tuple(static_cast<const picture_t*>(src), w, h);
    if (auto it = cache_.find(key); it != cache_.end()) {
        it->second.used = true;
        return it->second.picture;
    }
    video_format_t out_fmt;
    video_format_Init(&out_fmt, VLC_CODEC_RGBA);
    out_fmt.i_width = out_fmt.i_visible_width = static_cast<unsigned>(w);
    out_fmt.i_height = out_fmt.i_visible_height = static_cast<unsigned>(h);
    out_fmt.i_sar_num = out_fmt.i_sar_den = 1;
    picture_t* out = picture_NewFromFormat(&out_fmt);
    if (out == nullptr) return nullptr;
    const plane_t& sp = src->p[0];
    // Scaling starts at the visible area, so the offsets are applied here and the result's own
    // format has none; a pixel takes 4 bytes.
    const uint8_t* origin = sp.p_pixels + static_cast<size_t>(fmt.i_y_offset) * static_cast<size_t>(sp.i_pitch) +
                            4 * static_cast<size_t>(fmt.i_x_offset);
    rgba_scale(origin, static_cast<int>(fmt.i_visible_width), static_cast<int>(fmt.i_visible_height),
               static_cast<size_t>(sp.i_pitch), out->p[0].p_pixels, w, h, static_cast<size_t>(out->p[0].i_pitch));
    // The hold keeps the source from being freed, as a new picture at the same address would
    // otherwise match this key. The entry starts as used so that the sweep of this call spares it.
    cache_.emplace(key, Scaled{picture_Hold(src), out, true});
    return out;
}

// Works in two passes because stacking needs the heights of the whole set before the first region
// can be drawn. The vectors items, placed and heights grow together and share one index.
int Compositor::blend(picture_t* dst, const subpicture_t* sub) {
    if (!has_regions(sub) || !has_planes(dst)) return 0;
    const video_format_t& df = dst->format;
    const int W = static_cast<int>(df.i_visible_width), H = static_cast<int>(df.i_visible_height);
    if (W <= 0 || H <= 0) return 0;
    const int p = text_scale_factor(instance_int(owner_, "sub-text-scale"));
    const int pos = static_cast<int>(instance_int(owner_, "sub-text-position").value_or(0));
    // A subpicture without an original size is taken as made for this picture, which gives a stock
    // scale of 1.
    const int Wo = sub->i_original_picture_width > 0 ? sub->i_original_picture_width : W;
    const int Ho = sub->i_original_picture_height > 0 ? sub->i_original_picture_height : H;

    // The marks are cleared first, and scaled() sets them again for what this call needs; the loop
    // at the end evicts the rest.
    for (auto& [key, s] : cache_) s.used = false;

    // The picture is borrowed, from the region or from the cache, and fmt describes that same
    // picture, so the two must change together.
    struct Item {
        picture_t* picture;
        video_format_t fmt;
        int alpha;
    };
    std::vector<Item> items;
    std::vector<Placement> placed;
    std::vector<int> heights;
    for (const subpicture_region_t* r = sub->p_region; r != nullptr; r = r->p_next) {
        if (r->p_picture == nullptr) continue;
        const int w = static_cast<int>(r->fmt.i_visible_width), h = static_cast<int>(r->fmt.i_visible_height);
        const RegionSize size = destination_size(w, h, W, H, Wo, Ho, p);
        if (!drawable_size(size)) continue;
        Item item{r->p_picture, r->fmt, r->i_alpha};
        // A region already at its final size is blended from its own picture, whatever its chroma.
        if (size.w != w || size.h != h) {
            // Only RGBA regions are scaled (the chromas this display asks for).
            if (r->fmt.i_chroma != VLC_CODEC_RGBA) continue;
            item.picture = scaled(r->p_picture, r->fmt, size.w, size.h);
            if (item.picture == nullptr) continue;
            item.fmt = item.picture->format;
        }
        const Placement pl = place_region(static_cast<unsigned>(W), static_cast<unsigned>(H), size.w, size.h, pos);
        // Published state only: each region is cut by its own widths below.
        var_SetInteger(owner_->obj.libvlc, "sub-text-copy-strip", pl.strip_x);
        var_SetInteger(owner_->obj.libvlc, "sub-text-copy-strip-y", pl.strip_y);
        items.push_back(item);
        placed.push_back(pl);
        heights.push_back(size.h);
    }
    // Only the y values change here; the x values and the cut widths from place_region stay.
    stack_regions(placed, heights, static_cast<unsigned>(H));

    int blended = 0;
    if (!items.empty() && blend_filter_for(df)) {
        for (size_t i = 0; i < items.size(); ++i) {
            const Placement& pl = placed[i];
            // The format is copied because the cut is made by moving its offsets and shrinking its
            // visible size, while the pixels stay where they are.
            video_format_t src = items[i].fmt;
            const int vw = static_cast<int>(src.i_visible_width), vh = static_cast<int>(src.i_visible_height);
            if (pl.strip_x >= vw || pl.strip_y >= vh) continue;
            src.i_x_offset += static_cast<unsigned>(pl.strip_x);
            src.i_y_offset += static_cast<unsigned>(pl.strip_y);
            // With 80 columns on a 64-column picture and strip 8, 72 columns remain and 64 are
            // shown.
            src.i_visible_width = static_cast<unsigned>(std::min(vw - pl.strip_x, W));
            src.i_visible_height = static_cast<unsigned>(std::min(vh - pl.strip_y, H));
            // Alpha 255 becomes 200 and alpha 128 becomes 100, by truncation.
            const int alpha = items[i].alpha * 200 / 255;
            // Regions can differ in size, offsets and chroma, so the filter is set up anew before
            // each one; a failure skips just that region.
            if (filter_ConfigureBlend(blend_, W, H, &src) != VLC_SUCCESS) {
                msg_Err(owner_, "blending %4.4s to %4.4s failed", reinterpret_cast<const char*>(&src.i_chroma),
                        reinterpret_cast<const char*>(&df.i_chroma));
                continue;
            }
            if (filter_Blend(blend_, dst, pl.x, pl.y, items[i].picture, alpha) == VLC_SUCCESS) ++blended;
        }
    }

    // Drops the pictures not asked for in this call, so the cache holds no more than the current
    // cue. It must come after the blending, which still uses cached pictures.
    for (auto it = cache_.begin(); it != cache_.end();) {
        if (it->second.used) {
            ++it;
            continue;
        }
        picture_Release(it->second.picture);
        picture_Release(it->second.source);
        it = cache_.erase(it);
    }
    return blended;
}

picture_t* Compositor::blended_copy(picture_t* pic, const subpicture_t* sub) {
    if (!has_regions(sub) || !has_planes(pic)) return nullptr;
    if (copy_pool_ == nullptr || !same_layout(copy_fmt_, pic->format)) {
        if (copy_pool_ != nullptr) picture_pool_Release(copy_pool_);
        copy_fmt_ = pic->format;
        // The pool has two pictures. While both are still held by the display, no copy can be had
        // and blended_copy returns nullptr.
        copy_pool_ = picture_pool_NewFromFormat(&pic->format, 2);
        if (copy_pool_ == nullptr) return nullptr;
    }
    picture_t* copy = picture_pool_Get(copy_pool_);
    if (copy == nullptr) return nullptr;
    // Copies the date and other properties along with the pixels.
    picture_Copy(copy, pic);
    blend(copy, sub);
    return copy;
}

int Compositor::blend_in_place(picture_t* pic, const subpicture_t* sub) {
    if (!has_planes(pic)) return 0;
    // The restore comes before the test for regions, so a call without a cue still wipes the old
    // one. A different picture or date makes the snapshot stale, and it is dropped.
    if (clean_ != nullptr && clean_of_ == pic && clean_date_ == pic->date) {
        picture_CopyPixels(pic, clean_);
    } else if (clean_ != nullptr) {
        picture_Release(clean_);
        clean_ = nullptr;
        clean_of_ = nullptr;
    }
    if (!has_regions(sub)) return 0;
    // The snapshot must be taken before blend() touches the pixels. A snapshot that survived the
    // check above is kept, since it already holds the unblended image.
    if (clean_ == nullptr) {
        clean_ = picture_NewFromFormat(&pic->format);
        if (clean_ != nullptr) {
            picture_CopyPixels(clean_, pic);
            clean_of_ = pic;
            clean_date_ = pic->date;
        }
    }
    return blend(pic, sub);
}

}  // namespace vur_spu
