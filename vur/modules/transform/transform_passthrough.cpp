// "tolvan_transform": the transform filter's pass-through of pixel-buffer
// pictures and of every picture while the hardware decoder is in use. It
// re-labels the output orientation and hands each picture on untouched; the
// video output draws the rotation. In every other case it declines and the
// stock "transform" filter opens unchanged.
//
// It is tried before the stock filter (score 10) and declines, silently:
//   - when it was not asked for by name;
//   - inside a converter chain (its parent is itself a filter): the engine
//     loads "transform" there to turn a changed orientation back, which a
//     second re-labelling would defeat;
//   - when the chroma is not a pixel-buffer chroma and "isvideotoolbox" is
//     not set.
// Options are the stock filter's "transform-type"; it declares none itself.
#include <cstring>

#include <vlc_common.h>
#include <vlc_filter.h>
#include <vlc_mouse.h>
#include <vlc_plugin.h>

namespace {

struct Description {
    const char* name;
    video_transform_t op;
};
// The stock filter's descriptions, in its order: the first is the default.
const Description kDescriptions[] = {
    {"90", TRANSFORM_R90},          {"180", TRANSFORM_R180},    {"270", TRANSFORM_R270},
    {"hflip", TRANSFORM_HFLIP},     {"vflip", TRANSFORM_VFLIP}, {"transpose", TRANSFORM_TRANSPOSE},
    {"antitranspose", TRANSFORM_ANTI_TRANSPOSE},
};

const char* const kOptions[] = {"type", nullptr};

bool is_cvpx(vlc_fourcc_t c) {
    return c == VLC_CODEC_CVPX_BGRA || c == VLC_CODEC_CVPX_I420 || c == VLC_CODEC_CVPX_NV12 ||
           c == VLC_CODEC_CVPX_UYVY;
}

picture_t* Filter(filter_t*, picture_t* pic) { return pic; }

int Mouse(filter_t*, vlc_mouse_t* out, const vlc_mouse_t*, const vlc_mouse_t* in) {
    *out = *in;  // pass-through mode keeps no geometry to convert with
    return VLC_SUCCESS;
}

int Open(vlc_object_t* obj) {
    auto* filter = reinterpret_cast<filter_t*>(obj);
    // Read before anything else.
    libvlc_int_t* libvlc = obj->obj.libvlc;
    const bool toolbox = var_Type(libvlc, "isvideotoolbox") != 0 && var_GetBool(libvlc, "isvideotoolbox");
    if (!obj->obj.force) return VLC_EGENERIC;
    vlc_object_t* parent = obj->obj.parent;
    if (parent != nullptr && parent->obj.object_type != nullptr && std::strcmp(parent->obj.object_type, "filter") == 0)
        return VLC_EGENERIC;
    if (!is_cvpx(filter->fmt_in.video.i_chroma) && !toolbox) return VLC_EGENERIC;

    config_ChainParse(filter, "transform-", kOptions, filter->p_cfg);
    char* type = var_InheritString(filter, "transform-type");
    const Description* d = nullptr;
    for (const Description& c : kDescriptions)
        if (type != nullptr && std::strcmp(type, c.name) == 0) d = &c;
    if (d == nullptr) {
        d = &kDescriptions[0];
        msg_Warn(filter, "No valid transform mode provided, using '%s'", d->name);
    }
    free(type);

    // The 90 and 270 degree operations exchanged: video_format_GetTransform
    // gives the operation that undoes the orientation.
    video_transform_t op = d->op;
    if (op == TRANSFORM_R90) {
        op = TRANSFORM_R270;
    } else if (op == TRANSFORM_R270) {
        op = TRANSFORM_R90;
    }
    video_format_Clean(&filter->fmt_out.video);
    video_format_Copy(&filter->fmt_out.video, &filter->fmt_in.video);
    filter->fmt_out.video.orientation = static_cast<video_orientation_t>(
        video_format_GetTransform(filter->fmt_in.video.orientation, static_cast<video_orientation_t>(op)));
    filter->pf_video_filter = Filter;
    filter->pf_video_mouse = Mouse;
    return VLC_SUCCESS;
}

}  // namespace

vlc_module_begin()
    set_description("Transform pass-through of hardware pictures")
    set_shortname("Transform pass-through")
    set_category(CAT_VIDEO)
    set_subcategory(SUBCAT_VIDEO_VFILTER)
    set_capability("video filter", 10)
    add_shortcut("transform")
    set_callbacks(Open, nullptr)
vlc_module_end()
