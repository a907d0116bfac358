// "tolvan_vmem": the memory video output. It hands every picture to the
// host's lock, unlock and display callbacks (libvlc_video_set_callbacks,
// libvlc_video_set_format, libvlc_video_set_format_callbacks), as the stock
// output of that name does, and publishes the rotation it applies in the
// instance's "video_angle" from its open to its close. It replaces the stock
// output by name (score 1 against 0) and declines unless asked for by name.
// Every picture it hands over also goes through the frame-drop feedback
// (drop_feedback/vout_drop.h).
//
// A failed open after the angle was set ("video format setup failure (no
// pictures)", "vmem-chroma should be 4 characters long") leaves the angle
// set: no close runs for a failed open.
#include <algorithm>
#include <cstring>
#include <vector>

#include <vlc_common.h>
#include <vlc_picture_pool.h>
#include <vlc_plugin.h>
#include <vlc_vout_display.h>

#include "apple_internal.h"
#include "drop_feedback/vout_drop.h"
#include "spu_compose.h"
#include "vur/stdout_line.h"

namespace {

using LockCb = void* (*)(void* opaque, void** planes);
using UnlockCb = void (*)(void* opaque, void* picture, void* const* planes);
using DisplayCb = void (*)(void* opaque, void* picture);
using SetupCb = unsigned (*)(void** opaque, char* chroma, unsigned* width, unsigned* height, unsigned* pitches,
                             unsigned* lines);
using CleanupCb = void (*)(void* opaque);

// State of one open output, made by Open and deleted by Close. The pictures of the pool point back
// to it, so it has to outlive them.
struct VmemSys {
    picture_pool_t* pool = nullptr;
    // Upper limit for the pool: what the setup callback returned, or 1 without one.
    unsigned count = 0;
    // Starts as "vmem-data". The setup callback gets its address and may replace it, and later
    // callbacks receive the current value.
    void* opaque = nullptr;
    LockCb lock = nullptr;
    UnlockCb unlock = nullptr;
    DisplayCb display = nullptr;
    CleanupCb cleanup = nullptr;
    // Bytes per row and rows of each plane, filled in by Open and read when Pool describes its
    // pictures.
    unsigned pitches[PICTURE_PLANE_MAX] = {};
    unsigned lines[PICTURE_PLANE_MAX] = {};
    vur_spu::Compositor* spu = nullptr;  // subtitles, blended into the host's buffer
    vur_vout_drop* drop = nullptr;       // frame-drop feedback of the shown pictures
};

// What a picture of the pool remembers: its output and the host's id.
struct PictureSys {
    // The pool's lock and unlock hooks receive nothing but the picture, so this is their way to
    // the callbacks.
    VmemSys* sys;
    // What the lock callback returned at the latest Lock; Unlock and Display pass it back to the
    // host.
    void* id;
};

VmemSys* sys_of(vout_display_t* vd) { return reinterpret_cast<VmemSys*>(vd->sys); }

// Runs when a picture is taken from the pool. The plane addresses are asked for anew each time, so
// the host may give a different buffer for each frame.
int Lock(picture_t* pic) {
    auto* ps = reinterpret_cast<PictureSys*>(pic->p_sys);
    void* planes[PICTURE_PLANE_MAX] = {};
    ps->id = ps->sys->lock(ps->sys->opaque, planes);
    for (int i = 0; i < pic->i_planes; ++i) pic->p[i].p_pixels = static_cast<uint8_t*>(planes[i]);
    return VLC_SUCCESS;
}

// Runs when a picture returns to the pool. The plane list is rebuilt from the picture, which still
// holds the addresses that Lock stored. Unlike lock, this callback is optional.
void Unlock(picture_t* pic) {
    auto* ps = reinterpret_cast<PictureSys*>(pic->p_sys);
    void* planes[PICTURE_PLANE_MAX] = {};
    for (int i = 0; i < pic->i_planes; ++i) planes[i] = pic->p[i].p_pixels;
    if (ps->sys->unlock != nullptr) ps->sys->unlock(ps->sys->opaque, ps->id, planes);
}

void DestroyPicture(picture_t* pic) {
    delete reinterpret_cast<PictureSys*>(pic->p_sys);
    delete pic;
}

picture_pool_t* Pool(vout_display_t* vd, unsigned count) {
    VmemSys* sys = sys_of(vd);
    // The pool is built once; later calls get the same one whatever count they ask for.
    if (sys->pool != nullptr) return sys->pool;
    // The host's number wins when it is smaller: asked for 3 with a host that offers 1, the pool
    // holds 1 picture.
    count = std::min(count, sys->count);
    std::vector<picture_t*> pics;
    for (unsigned n = 0; n < count; ++n) {
        picture_resource_t rsc{};
        rsc.p_sys = reinterpret_cast<picture_sys_t*>(new PictureSys{sys, nullptr});
        rsc.pf_destroy = DestroyPicture;
        for (unsigned i = 0; i < PICTURE_PLANE_MAX; ++i) {
            rsc.p[i].p_pixels = nullptr;  // set by Lock
            rsc.p[i].i_lines = static_cast<int>(sys->lines[i]);
            rsc.p[i].i_pitch = static_cast<int>(sys->pitches[i]);
        }
        picture_t* pic = picture_NewFromResource(&vd->fmt, &rsc);
        if (pic == nullptr) {
            // No picture took over this allocation, so it is freed here. The pictures made so far
            // are kept and form a smaller pool.
            delete reinterpret_cast<PictureSys*>(rsc.p_sys);
            break;
        }
        pics.push_back(pic);
    }
    if (pics.empty()) return nullptr;
    picture_pool_configuration_t cfg{};
    cfg.picture_count = static_cast<unsigned>(pics.size());
    cfg.picture = pics.data();
    cfg.lock = Lock;
    cfg.unlock = Unlock;
    sys->pool = picture_pool_NewExtended(&cfg);
    // A created pool owns the pictures. Without one they still belong to this function.
    if (sys->pool == nullptr)
        for (picture_t* p : pics) picture_Release(p);
    return sys->pool;
}

// Nothing to do ahead of time: the pixels are already in the host's memory, and subtitles are
// blended in Display.
void Prepare(vout_display_t*, picture_t*, subpicture_t*) {}

void Display(vout_display_t* vd, picture_t* pic, subpicture_t* sub) {
    VmemSys* sys = sys_of(vd);
    sys->drop->picture(pic);
    // Has to come before the display callback, as the host may read the buffer from then on and
    // would miss the subtitles.
    sys->spu->blend_in_place(pic, sub);
    if (sys->display != nullptr) sys->display(sys->opaque, reinterpret_cast<PictureSys*>(pic->p_sys)->id);
    // Display owns both the picture and the subpicture. The release follows the callback because
    // giving back the last reference runs Unlock on the host's buffer.
    picture_Release(pic);
    if (sub != nullptr) subpicture_Delete(sub);
}

int Control(vout_display_t*, int, va_list) { return VLC_EGENERIC; }

// Checks the lock callback, publishes the angle, settles the format with the host or from the
// options, and only then fills in vd. The compositor and the drop feedback are created after the
// last failure exit, so the earlier exits have just sys and fmt to free.
int Open(vlc_object_t* obj) {
    auto* vd = reinterpret_cast<vout_display_t*>(obj);
    if (!obj->obj.force) return VLC_EGENERIC;
    auto* sys = new (std::nothrow) VmemSys;
    if (sys == nullptr) return VLC_ENOMEM;

    sys->lock = reinterpret_cast<LockCb>(var_InheritAddress(vd, "vmem-lock"));
    // Lock is the one callback that cannot be missing, as it supplies the pixel memory. Checked
    // before the angle is published, so this failure leaves "video_angle" as it was.
    if (sys->lock == nullptr) {
        msg_Err(vd, "missing lock callback");
        delete sys;
        return VLC_EGENERIC;
    }
    sys->unlock = reinterpret_cast<UnlockCb>(var_InheritAddress(vd, "vmem-unlock"));
    sys->display = reinterpret_cast<DisplayCb>(var_InheritAddress(vd, "vmem-display"));
    sys->opaque = var_InheritAddress(vd, "vmem-data");
    auto setup = reinterpret_cast<SetupCb>(var_InheritAddress(vd, "vmem-setup"));

    video_format_t fmt;
    // fmt becomes the upright format: for a quarter turn, 320x240 turns into 240x320. vd->fmt
    // stays as it came until the end, because the angle below is derived from its original
    // orientation.
    video_format_ApplyRotation(&fmt, &vd->fmt);
    // The rotation applied to the pictures, published while this output is open.
    const int angle = vur_apple::transform_angle_to_normal(vd->fmt.orientation);
    msg_Dbg(vd, "video format angle:%d.", angle);
    vur::stdout_print("video format angle:%d.\n", angle);
    var_SetInteger(vd->obj.libvlc, "video_angle", angle);

    if (setup != nullptr) {
        char chroma[5];
        std::memcpy(chroma, &fmt.i_chroma, 4);
        chroma[4] = '\0';
        // Read only together with a setup callback, so a host using the fixed format gets no
        // cleanup call.
        sys->cleanup = reinterpret_cast<CleanupCb>(var_InheritAddress(vd, "vmem-cleanup"));
        // The host may change the chroma, the size and its opaque pointer here. The size offered
        // is the one after rotation.
        sys->count = setup(&sys->opaque, chroma, &fmt.i_width, &fmt.i_height, sys->pitches, sys->lines);
        if (sys->count == 0) {
            msg_Err(vd, "video format setup failure (no pictures)");
            delete sys;
            video_format_Clean(&fmt);
            return VLC_EGENERIC;
        }
        fmt.i_chroma = vlc_fourcc_GetCodecFromString(VIDEO_ES, chroma);
    } else {
        char* chroma = var_InheritString(vd, "vmem-chroma");
        fmt.i_chroma = chroma != nullptr ? vlc_fourcc_GetCodecFromString(VIDEO_ES, chroma) : 0;
        free(chroma);
        fmt.i_width = static_cast<unsigned>(var_InheritInteger(vd, "vmem-width"));
        fmt.i_height = static_cast<unsigned>(var_InheritInteger(vd, "vmem-height"));
        sys->pitches[0] = static_cast<unsigned>(var_InheritInteger(vd, "vmem-pitch"));
        sys->lines[0] = fmt.i_height;
        // There is just one pitch and one height option, so all planes share them: a pitch of 1280
        // with height 240 gives 1280 by 240 for each plane.
        for (unsigned i = 1; i < PICTURE_PLANE_MAX; ++i) {
            sys->pitches[i] = sys->pitches[0];
            sys->lines[i] = sys->lines[0];
        }
        sys->count = 1;
    }
    // Covers both branches: an absent "vmem-chroma" and a string from either source that names no
    // known codec end up as 0.
    if (fmt.i_chroma == 0) {
        msg_Err(vd, "vmem-chroma should be 4 characters long");
        delete sys;
        video_format_Clean(&fmt);
        return VLC_EGENERIC;
    }
    // The picture fills the host's buffer from its first pixel, so any cropping of the source
    // format is dropped.
    fmt.i_x_offset = fmt.i_y_offset = 0;
    fmt.i_visible_width = fmt.i_width;
    fmt.i_visible_height = fmt.i_height;
    // The masks must fit the chroma just chosen, not the source's. For RGB15 red sits in the low
    // five bits (0x001f); for RGB24 and RGB32 it sits in bits 16 to 23. Other chromas get zero
    // masks.
    switch (fmt.i_chroma) {
    case VLC_CODEC_RGB15: fmt.i_rmask = 0x001f, fmt.i_gmask = 0x03e0, fmt.i_bmask = 0x7c00; break;
    case VLC_CODEC_RGB16: fmt.i_rmask = 0x001f, fmt.i_gmask = 0x07e0, fmt.i_bmask = 0xf800; break;
    case VLC_CODEC_RGB24:
    case VLC_CODEC_RGB32: fmt.i_rmask = 0xff0000, fmt.i_gmask = 0x00ff00, fmt.i_bmask = 0x0000ff; break;
    default: fmt.i_rmask = fmt.i_gmask = fmt.i_bmask = 0; break;
    }

    video_format_Clean(&vd->fmt);
    // The core delivers pictures in whatever format stands here after the open. fmt now belongs to
    // vd and is not cleaned on this path.
    vd->fmt = fmt;
    sys->spu = new vur_spu::Compositor(VLC_OBJECT(vd));
    // Tells the core which subpicture formats Display can take; without such a list it would not
    // pass subtitles separately.
    vd->info.subpicture_chromas = vur_spu::kSubpictureChromas;
    sys->drop = new vur_vout_drop(vd);
    vd->sys = reinterpret_cast<vout_display_sys_t*>(sys);
    vd->pool = Pool;
    vd->prepare = Prepare;
    vd->display = Display;
    vd->control = Control;
    // The pictures end in the host's memory, so the output needs no window.
    vout_display_DeleteWindow(vd, nullptr);
    return VLC_SUCCESS;
}

// The host's cleanup gets the opaque pointer as setup left it. The pool goes before sys because
// its pictures refer to sys. The -1 tells readers of "video_angle" that no rotation is being
// applied any more.
void Close(vlc_object_t* obj) {
    auto* vd = reinterpret_cast<vout_display_t*>(obj);
    VmemSys* sys = sys_of(vd);
    if (sys->cleanup != nullptr) sys->cleanup(sys->opaque);
    if (sys->pool != nullptr) picture_pool_Release(sys->pool);
    delete sys->spu;
    delete sys->drop;
    delete sys;
    var_SetInteger(vd->obj.libvlc, "video_angle", -1);
}

}  // namespace

vlc_module_begin()
    set_description("Video memory output")
    set_shortname("Video memory")
    set_category(CAT_VIDEO)
    set_subcategory(SUBCAT_VIDEO_VOUT)
    set_capability("vout display", 1)
    add_shortcut("vmem")
    set_callbacks(Open, Close)
vlc_module_end()
