// "apple": the system's video output. It draws every picture with the view
// VURAppleMetalVideoView inside the host's view (the drawable set on the
// media player, "drawable-nsobject"), switches the view's layer between
// standard range and HDR per picture, hands a rendered copy to the frame
// callback, and publishes the stream's rotation in "video_angle".
//
// Open (video output thread):
//   1. read the frame callback and its opaque pointer;
//   2. a source chroma with no planes (VA-API, VDPAU) gets a passive display:
//      no view, pictures dropped, queries answered; else the display chroma is
//      I420 unless "isvideotoolbox" is set;
//   3. "macosx-glcontext" on the parent, "drawable-nsobject" on the display;
//   4. the drawable (a view or an embedding drawable), else an engine window;
//   5. the view is made on the main thread; Open waits at most
//      kViewCreationBoundMs for it and never longer (the main thread may be
//      stopping this very player);
//   6. display link and observer;
//   7. insertion into the container, queued on the main thread;
//   8. callbacks, display size, the display settings and the angle.
// The frame callback runs on the video output thread: the host holds up
// drawing while it runs.
// Every picture drawn also goes through the frame-drop feedback
// (drop_feedback/vout_drop.h), which may ask the demuxer to drop
// non-reference pictures while the player falls behind.
#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <vlc_common.h>
#include <vlc_plugin.h>
#include <vlc_vout_display.h>

#include "apple_internal.h"
#include "drop_feedback/vout_drop.h"
#include "spu_compose.h"
#include "platform/main_queue.h"

namespace vur_apple {

using platform::main_queue;

// The view's way to the engine display.
class EngineDisplayLink : public DisplayLink {
public:
    explicit EngineDisplayLink(vout_display_t* vd) : vd_(vd) {}
    void log_debug(const std::string& line) override { msg_Dbg(vd_, "%s", line.c_str()); }
    void screen_changed(int w, int h) override {
        vout_display_cfg_t cfg = *vd_->cfg;
        cfg.display.width = static_cast<unsigned>(w);
        cfg.display.height = static_cast<unsigned>(h);
        vout_display_PlacePicture(&vd_->sys->place, &vd_->source, &cfg, false);
        vout_display_SendEventDisplaySize(vd_, w, h);
    }

private:
    vout_display_t* vd_;
};

int angle_of_orientation(video_orientation_t o) {
    switch (o) {
    case ORIENT_ROTATED_180: return 180;
    case ORIENT_TRANSPOSED: return 0;
    case ORIENT_ROTATED_270: return -90;
    case ORIENT_ROTATED_90: return 90;
    default: return 0;
    }
}

int transform_angle_to_normal(video_orientation_t o) {
    switch (video_format_GetTransform(o, ORIENT_NORMAL)) {
    case TRANSFORM_IDENTITY:
    case TRANSFORM_HFLIP: return 0;
    case TRANSFORM_VFLIP:
    case TRANSFORM_R180: return 180;
    case TRANSFORM_TRANSPOSE:
    case TRANSFORM_R90: return 90;
    case TRANSFORM_R270:
    case TRANSFORM_ANTI_TRANSPOSE: return 270;
    }
    return 0;
}

namespace {

struct CvpxContext {
    picture_context_t s;
    CVPixelBufferRef buffer;
};

void cvpx_destroy(picture_context_t* ctx) {
    auto* c = reinterpret_cast<CvpxContext*>(ctx);
    CVPixelBufferRelease(c->buffer);
    delete c;
}

picture_context_t* cvpx_copy(picture_context_t* ctx) {
    return cvpx_context_new(reinterpret_cast<CvpxContext*>(ctx)->buffer);
}

bool is_cvpx_chroma(vlc_fourcc_t c) {
    return c == VLC_CODEC_CVPX_BGRA || c == VLC_CODEC_CVPX_I420 || c == VLC_CODEC_CVPX_NV12 ||
           c == VLC_CODEC_CVPX_UYVY;
}

// An opaque hardware chroma: no planes to read (and not a pixel buffer).
bool is_opaque_chroma(vlc_fourcc_t c) {
    if (is_cvpx_chroma(c)) return false;
    const vlc_chroma_description_t* d = vlc_fourcc_GetChromaDescription(c);
    return d == nullptr || d->plane_count == 0;
}

// Instance variables read directly: missing or unreadable gives the default.
int64_t instance_int(vout_display_t* vd, const char* name, int64_t def) {
    return var_Type(vd->obj.libvlc, name) != 0 ? var_GetInteger(vd->obj.libvlc, name) : def;
}
bool instance_bool(vout_display_t* vd, const char* name) {
    return var_Type(vd->obj.libvlc, name) != 0 && var_GetBool(vd->obj.libvlc, name);
}

void publish_angle(vout_display_t* vd) {
    video_format_t rotated;
    video_format_ApplyRotation(&rotated, &vd->source);
    msg_Dbg(vd, "video format angle:%d.", transform_angle_to_normal(vd->source.orientation));
    const int angle = angle_of_orientation(vd->source.orientation);
    msg_Dbg(vd, "video format angle:%d,src fmt :%d", angle, static_cast<int>(vd->source.orientation));
    var_SetInteger(vd->obj.libvlc, "video_angle", angle);
}

// View creation on the main thread, awaited for a bounded time. The shared
// state outlives an Open that gave up: the late creation then releases the
// view it made and writes nothing.
struct Creation {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false, abandoned = false;
    VURAppleMetalVideoView::Ptr view;
};

// Creations that were given up and have not run yet: while one exists, the
// main thread is not serving its queue, and a new Open fails at once instead
// of waiting the bound again (a decoder asks for an output per picture).
std::atomic<int> g_abandoned_pending{0};

VURAppleMetalVideoView::Ptr create_view() {
    if (main_queue().is_main_thread()) {
        VURAppleMetalVideoView::Ptr v;
        VURAppleMetalVideoView::getNewView(&v);
        return v;
    }
    if (g_abandoned_pending.load() > 0) return nullptr;
    auto c = std::make_shared<Creation>();
    main_queue().async([c] {
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            if (c->abandoned) {
                --g_abandoned_pending;
                return;  // makes nothing: its Open is gone
            }
        }
        VURAppleMetalVideoView::Ptr v;
        VURAppleMetalVideoView::getNewView(&v);
        std::lock_guard<std::mutex> lock(c->mutex);
        if (c->abandoned) {
            --g_abandoned_pending;
            return;  // v goes with this block
        }
        c->view = std::move(v);
        c->done = true;
        c->done_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(c->mutex);
    if (!c->done_cv.wait_for(lock, std::chrono::milliseconds(kViewCreationBoundMs), [&] { return c->done; })) {
        c->abandoned = true;
        ++g_abandoned_pending;
        return nullptr;
    }
    return std::move(c->view);
}

// Holds one reference to the drawable `p`: a live view or embedding drawable;
// any other non-null pointer is kept, unheld, to be refused by name later.
void take_container(vout_display_sys_t* sys, void* p) {
    if (platform::ViewStub* v = platform::retain_live_view(p)) {
        sys->container = v;
        sys->container_kind = ContainerKind::View;
    } else if (platform::EmbeddingDrawable* e = platform::retain_embedding_drawable(p)) {
        sys->container = e;
        sys->container_kind = ContainerKind::Embedding;
    } else if (p != nullptr) {
        sys->container = p;
        sys->container_kind = ContainerKind::Unknown;
    }
}

void release_container(void* container, ContainerKind kind) {
    if (kind == ContainerKind::View) static_cast<platform::ViewStub*>(container)->release();
    if (kind == ContainerKind::Embedding) static_cast<platform::EmbeddingDrawable*>(container)->release();
}

// Main thread: puts the video view into the host's view, below its subviews.
void insert_into_view(vout_display_t* vd, bool held, platform::ViewStub* host, VURAppleMetalVideoView::Ptr view) {
    const auto subs = host->subviews();
    if (!subs.empty()) {
        host->insert_subview_below(view->node(), subs.front());
        msg_Err(vd, "success addsubview while initializing apple display with clientView");
    } else {
        host->add_subview(view->node());
        msg_Err(vd, "no clientview addsubview while initializing apple display with clientView");
    }
    view->setFrameToBoundsOfView(host);
    if (held) vlc_object_release(VLC_OBJECT(vd));
}

constexpr unsigned kMaxPoolPictures = std::min(128u, static_cast<unsigned>(CHAR_BIT * sizeof(unsigned long long)));

picture_pool_t* Pool(vout_display_t* vd, unsigned count) {
    vout_display_sys_t* sys = vd->sys;
    if (sys->pool != nullptr) return sys->pool;
    // A passive display still offers pictures of its opaque chroma (without
    // planes): the engine refuses a display without a pool.
    // At most 128 pictures, and no more than the engine's pools hold (64 in
    // this engine: a larger pool is refused, which would fail the display).
    count = std::min(count, kMaxPoolPictures);
    picture_t* pics[kMaxPoolPictures];
    unsigned n = 0;
    for (; n < count; ++n) {
        pics[n] = picture_NewFromFormat(&vd->fmt);
        if (pics[n] == nullptr) break;
    }
    if (n == 0) return nullptr;
    sys->pool = picture_pool_New(n, pics);
    if (sys->pool == nullptr) {
        for (unsigned i = 0; i < n; ++i) picture_Release(pics[i]);
    }
    return sys->pool;
}

void PictureRender(vout_display_t*, picture_t*, subpicture_t*) {}

void PictureDisplay(vout_display_t* vd, picture_t* pic, subpicture_t* sub) {
    vout_display_sys_t* sys = vd->sys;
    VURAppleMetalVideoView* view = sys->view.get();
    if (view == nullptr) {
        picture_Release(pic);
        if (sub != nullptr) subpicture_Delete(sub);
        return;
    }
    sys->drop->picture(pic);
    settings_apply(vd, sys->settings);
    // Subtitles go into a private copy: the picture may be shown again.
    if (sys->spu != nullptr) {
        if (picture_t* composed = sys->spu->blended_copy(pic, sub)) {
            picture_Release(pic);
            pic = composed;
        }
    }
    view->setAngle(static_cast<int>(instance_int(vd, "video_angle", 0)));

    const video_format_t& f = pic->format;
    if (sys->display_cb != nullptr && sys->display_opaque != nullptr) {
        // The visible size: the engine hands padded formats (720p as 1280 x 738).
        int w = static_cast<int>(f.i_visible_width), h = static_cast<int>(f.i_visible_height);
        if (static_cast<int64_t>(w) * h >= 921601) w /= 2, h /= 2;
        view->createOutputBufferWidth(w, h);
    }

    const bool hdr_mode = instance_bool(vd, "video-hdr-mode");
    const bool p5 = instance_bool(vd, "dovi-type-p5");
    const int t = f.transfer == TRANSFER_FUNC_SMPTE_ST2084 ? 1 : f.transfer == TRANSFER_FUNC_HLG ? 2 : 0;
    const bool bt2020 = f.space == COLOR_SPACE_BT2020 || f.primaries == COLOR_PRIMARIES_BT2020;
    const bool three_planes = pic->i_planes == 3;
    using View = VURAppleMetalVideoView;
    static_assert(View::kTransferCodePQ == TRANSFER_FUNC_SMPTE_ST2084 && View::kTransferCodeHLG == TRANSFER_FUNC_HLG,
                  "the view's transfer codes are the engine's numbering");
    const int code = p5 ? View::kTransferCodeHLG
                        : t == 1 ? View::kTransferCodePQ : t == 2 ? View::kTransferCodeHLG : View::kTransferCodeSDR;
    bool flag;
    if (p5) {
        flag = view->isArm();
    } else {
        flag = hdr_mode && bt2020 && (three_planes || view->supportHDR());
    }
    view->setTransfer_id(t);
    view->setFullRange(f.b_color_range_full);
    view->resetMetalWithTransfer(code, flag, p5);

    if (CVPixelBufferRef pb = cvpx_from_picture(pic)) {
        CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
        view->renderBuffer(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pb)), CVPixelBufferGetDataSize(pb),
                           CVPixelBufferGetBytesPerRow(pb), static_cast<int>(CVPixelBufferGetWidth(pb)),
                           static_cast<int>(CVPixelBufferGetHeight(pb)), flag);
        CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
    } else if (f.i_width != 0 && f.i_height != 0) {
        const double ow = (static_cast<double>(f.i_width) - f.i_visible_width) / f.i_width;
        const double oh = (static_cast<double>(f.i_height) - f.i_visible_height) / f.i_height;
        view->setDataOffet(static_cast<float>(ow), static_cast<float>(oh));
        if (three_planes) {
            const plane_t* p = pic->p;
            const vlc_chroma_description_t* d = vlc_fourcc_GetChromaDescription(f.i_chroma);
            view->renderI420BufferY(p[0].p_pixels, p[0].i_pitch, p[0].i_lines, p[0].i_pitch, p[0].i_lines,
                                    p[1].p_pixels, p[1].i_pitch, p[1].i_lines, p[1].i_pitch, p[1].i_lines,
                                    p[2].p_pixels, p[2].i_pitch, p[2].i_lines, p[2].i_pitch, p[2].i_lines,
                                    p[0].i_pixel_pitch, static_cast<int>(f.i_width), static_cast<int>(f.i_height),
                                    flag, d != nullptr ? static_cast<int>(d->pixel_bits) : 0);
        } else if (pic->i_planes >= 1) {
            view->renderBuffer(pic->p[0].p_pixels,
                               static_cast<size_t>(pic->p[0].i_pitch) * static_cast<size_t>(pic->p[0].i_lines),
                               static_cast<size_t>(pic->p[0].i_pitch), static_cast<int>(f.i_width),
                               static_cast<int>(f.i_height), flag);
        }
    }
    picture_Release(pic);
    if (sub != nullptr) subpicture_Delete(sub);

    if (sys->display_cb != nullptr && view->renderTarget() != nullptr && sys->display_opaque != nullptr)
        sys->display_cb(view->renderTarget(), sys->display_opaque);
}

void PassiveDisplay(vout_display_t*, picture_t* pic, subpicture_t* sub) {
    picture_Release(pic);
    if (sub != nullptr) subpicture_Delete(sub);
}

int Control(vout_display_t* vd, int query, va_list args) {
    (void)args;
    vout_display_sys_t* sys = vd->sys;
    VURAppleMetalVideoView* view = sys->passive ? nullptr : sys->view.get();
    switch (query) {
    case VOUT_DISPLAY_RESET_PICTURES:
    case VOUT_DISPLAY_CHANGE_DISPLAY_SIZE:
    case VOUT_DISPLAY_CHANGE_DISPLAY_FILLED:
    case VOUT_DISPLAY_CHANGE_ZOOM:
    case VOUT_DISPLAY_CHANGE_VIEWPOINT: return VLC_SUCCESS;
    case VOUT_DISPLAY_CHANGE_SOURCE_ASPECT:
    case VOUT_DISPLAY_CHANGE_SOURCE_CROP: {
        if (view == nullptr) return VLC_SUCCESS;
        vout_display_place_t place;
        vout_display_PlacePicture(&place, &vd->source, vd->cfg, false);
        view->setAspectRatio(place.width != 0 && place.height != 0
                                 ? static_cast<float>(place.width) / static_cast<float>(place.height)
                                 : 0.0f);
        return VLC_SUCCESS;
    }
    case VOUT_DISPLAY_CHANGE_FILL_MODE:
        if (view != nullptr) view->setScalingMode(static_cast<unsigned>(sys->settings.i_fill_mode));
        return VLC_SUCCESS;
    case VOUT_DISPLAY_CHANGE_SATURATION: {
        const float v = static_cast<float>(sys->settings.i_saturation) / 100.0f;
        msg_Dbg(vd, "apple set display saturation:%f", v);
        if (view != nullptr) view->setSaturation(v);
        return VLC_SUCCESS;
    }
    case VOUT_DISPLAY_CHANGE_CONTRAST: {
        const float v = static_cast<float>(sys->settings.i_contrast) / 100.0f;
        msg_Dbg(vd, "apple set display contrast:%f", v);
        if (view != nullptr) view->setContrast(v);
        return VLC_SUCCESS;
    }
    case VOUT_DISPLAY_CHANGE_BRIGHTNESS: {
        const float v = static_cast<float>(sys->settings.i_brightness) / 100.0f;
        msg_Dbg(vd, "apple set display brightness:%f", v);
        if (view != nullptr) view->setBrightness(v);
        return VLC_SUCCESS;
    }
    default: msg_Err(vd, "Unknown request %d", query); return VLC_EGENERIC;
    }
}

void Close(vlc_object_t* obj);

int Open(vlc_object_t* obj) {
    auto* vd = reinterpret_cast<vout_display_t*>(obj);
    auto* sys = new (std::nothrow) vout_display_sys_t;
    if (sys == nullptr) return VLC_ENOMEM;
    vd->sys = sys;
    sys->display_cb = reinterpret_cast<DisplayCallback>(var_InheritAddress(vd, "apple-display-callback"));
    sys->display_opaque = var_InheritAddress(vd, "apple-display-data");

    if (is_opaque_chroma(vd->fmt.i_chroma)) {
        // The decoder's hardware probe: accept it unchanged and draw nothing.
        sys->passive = true;
        vd->pool = Pool;
        vd->prepare = PictureRender;
        vd->display = PassiveDisplay;
        vd->control = Control;
        vout_display_SendEventDisplaySize(vd, static_cast<int>(vd->fmt.i_visible_width),
                                          static_cast<int>(vd->fmt.i_visible_height));
        publish_angle(vd);
        return VLC_SUCCESS;
    }
    if (!instance_bool(vd, "isvideotoolbox")) vd->fmt.i_chroma = VLC_CODEC_I420;

    var_Create(vd->obj.parent, "macosx-glcontext", VLC_VAR_ADDRESS);
    var_Create(vd, "drawable-nsobject", VLC_VAR_ADDRESS | VLC_VAR_DOINHERIT);
    void* drawable = var_GetAddress(vd, "drawable-nsobject");

    if (drawable != nullptr) {
        vout_display_DeleteWindow(vd, nullptr);
        take_container(sys, drawable);
    } else {
        sys->embed = vout_display_NewWindow(vd, VOUT_WINDOW_TYPE_NSOBJECT);
        take_container(sys, sys->embed != nullptr ? sys->embed->handle.nsobject : nullptr);
    }
    if (sys->container == nullptr) {
        msg_Err(vd, "No drawable-nsobject nor vout_window_t found, passing over.");
        Close(obj);
        return VLC_EGENERIC;
    }

    sys->view = create_view();
    if (!sys->view) {
        msg_Err(vd, "Initialization of open metal view failed");
        Close(obj);
        return VLC_EGENERIC;
    }
    sys->link = new EngineDisplayLink(vd);
    sys->view->setVoutDisplay(sys->link);
    if (void* observer = var_InheritAddress(vd, "observer-instance")) sys->view->setObserver(observer);

    switch (sys->container_kind) {
    case ContainerKind::Embedding: {
        auto* e = static_cast<platform::EmbeddingDrawable*>(sys->container);
        if (e->answers_add_vout_subview()) {
            e->retain();
            auto view = sys->view;
            main_queue().async([e, view] {
                e->addVoutSubview(view->node());
                e->release();
            });
            break;
        }
        [[fallthrough]];
    }
    case ContainerKind::Unknown:
    case ContainerKind::None:
        msg_Err(vd,
                "Invalid drawable-nsobject object. drawable-nsobject must either be an NSView or comply to the "
                "@protocol VUROpenGLVideoViewEmbedding.");
        Close(obj);
        return VLC_EGENERIC;
    case ContainerKind::View: {
        auto* host = static_cast<platform::ViewStub*>(sys->container);
        if (main_queue().is_main_thread()) {
            insert_into_view(vd, false, host, sys->view);
        } else {
            // The block logs through the display: hold it until the block ran.
            vlc_object_hold(VLC_OBJECT(vd));
            host->retain();
            auto view = sys->view;
            main_queue().async([vd, host, view] {
                insert_into_view(vd, true, host, view);
                host->release();
            });
        }
        break;
    }
    }

    vd->info.has_pictures_invalid = false;
    if (vd->fmt.i_chroma == VLC_CODEC_I420) {
        sys->spu = new vur_spu::Compositor(VLC_OBJECT(vd));
        vd->info.subpicture_chromas = vur_spu::kSubpictureChromas;
    }
    sys->drop = new vur_vout_drop(vd);
    vd->pool = Pool;
    vd->prepare = PictureRender;
    vd->display = PictureDisplay;
    vd->control = Control;
    vout_display_SendEventDisplaySize(vd, static_cast<int>(vd->fmt.i_visible_width),
                                      static_cast<int>(vd->fmt.i_visible_height));
    settings_watch(vd, sys->settings);
    settings_apply(vd, sys->settings);
    publish_angle(vd);
    return VLC_SUCCESS;
}

void Close(vlc_object_t* obj) {
    auto* vd = reinterpret_cast<vout_display_t*>(obj);
    vout_display_sys_t* sys = vd->sys;
    settings_unwatch(vd, sys->settings);
    if (!sys->passive) {
        if (sys->view) sys->view->setVoutDisplay(nullptr);
        var_Destroy(vd, "drawable-nsobject");
        // Each queued block holds its own references and drops them when done.
        auto view = sys->view;
        void* container = sys->container;
        const ContainerKind kind = sys->container_kind;
        if (view && kind == ContainerKind::Embedding &&
            static_cast<platform::EmbeddingDrawable*>(container)->answers_remove_vout_subview()) {
            auto* e = static_cast<platform::EmbeddingDrawable*>(container);
            e->retain();
            main_queue().async([e, view] {
                e->removeVoutSubview(view->node());
                e->release();
            });
        }
        if (kind == ContainerKind::View || kind == ContainerKind::Embedding)
            main_queue().async([container, kind] { release_container(container, kind); });
        if (view) main_queue().async([view] { view->node()->remove_from_superview(); });
        var_Destroy(vd->obj.parent, "macosx-glcontext");
        if (sys->view) sys->view->cleanAndRelease();
    }
    if (sys->embed != nullptr) vout_display_DeleteWindow(vd, sys->embed);
    sys->view.reset();
    if (sys->pool != nullptr) picture_pool_Release(sys->pool);
    var_SetInteger(vd->obj.libvlc, "video_angle", -1);
    delete sys->spu;
    delete sys->drop;
    delete sys->link;
    delete sys;
    vd->sys = nullptr;
}

}  // namespace

picture_context_t* cvpx_context_new(CVPixelBufferRef buffer) {
    auto* c = new CvpxContext;
    c->s.destroy = cvpx_destroy;
    c->s.copy = cvpx_copy;
    c->buffer = CVPixelBufferRetain(buffer);
    return &c->s;
}

CVPixelBufferRef cvpx_from_picture(const picture_t* pic) {
    if (pic == nullptr || pic->format.i_chroma != VLC_CODEC_CVPX_BGRA || pic->context == nullptr ||
        pic->context->destroy != cvpx_destroy)
        return nullptr;
    return reinterpret_cast<const CvpxContext*>(pic->context)->buffer;
}

}  // namespace vur_apple

using vur_apple::Close;
using vur_apple::Open;

vlc_module_begin()
    set_shortname("Apple vout")
    set_description("Apple Metal video output")
    set_category(CAT_VIDEO)
    set_subcategory(SUBCAT_VIDEO_VOUT)
    set_capability("vout display", 400)
    set_callbacks(Open, Close)
    add_shortcut("apple", "vout_apple")
vlc_module_end()
