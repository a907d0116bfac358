// The output's engine side on a fake owner: a vout_display_t made as a child
// of a media player, with recording owner callbacks, opened on the main
// thread (so the view is made directly).
#include <gtest/gtest.h>

#include <cstdarg>

#include "apple_internal.h"
#include <vlc_modules.h>
#include "platform/machine.h"
#include "platform/main_queue.h"
#include "test_support.h"

namespace {

// Stands in for the engine around one display at a time. The display keeps pointers to cfg and to
// the harness itself, so the harness must stay at one address while a display is open. close may
// be followed by another open; sizes and log carry over between them.
struct Harness {
    libvlc_instance_t* inst = nullptr;
    libvlc_media_player_t* mp = nullptr;
    vout_display_t* vd = nullptr;
    vout_display_cfg_t cfg{};
    platform::ViewStub* view = nullptr;
    std::vector<std::pair<int, int>> sizes;
    vurtest::LogLines log;

    // The owner's sys pointer is really the harness, set in open. The two sizes must be read in
    // this order, width first, because va_arg consumes them one after the other.
    static void event(vout_display_t* vd, int query, va_list ap) {
        auto* h = reinterpret_cast<Harness*>(vd->owner.sys);
        if (query == VOUT_DISPLAY_EVENT_DISPLAY_SIZE) {
            const int w = va_arg(ap, int), hh = va_arg(ap, int);
            h->sizes.emplace_back(w, hh);
        }
    }
    // Offers no embedding window, which leaves the view set on the player as the container.
    static vout_window_t* window_new(vout_display_t*, unsigned) { return nullptr; }
    static void window_del(vout_display_t*, vout_window_t*) {}

    // The calling thread becomes the main thread before anything is opened, so that view creation
    // does not have to wait for another thread. The log callback is installed before the player
    // exists, and the view is set on the player before open looks for it.
    Harness() {
        platform::main_queue().set_main_thread_here();
        inst = vurtest::new_instance({});
        libvlc_log_set(inst, vurtest::LogLines::cb, &log);
        mp = libvlc_media_player_new(inst);
        view = platform::ViewStub::create({0, 0, 320, 240});
        libvlc_media_player_set_nsobject(mp, view);
    }
    // The display goes first, since it is a child of the player. The queue then runs for 50 ms, as
    // the predicate never turns true, so blocks left behind by closing can finish while the
    // player, the instance and the view still exist.
    ~Harness() {
        close();
        platform::main_queue().run_until([] { return false; }, std::chrono::milliseconds(50));
        libvlc_media_player_release(mp);
        libvlc_release(inst);
        view->release();
    }
    void set_instance_bool(const char* name, bool v) { var_SetBool(inst->p_libvlc_int, name, v); }

    // Makes the display a child of the player, so the player is the parent output on which
    // settings_watch creates and watches its variables. Both formats start equal; the module may
    // change fmt, while source keeps the requested chroma. After a failure close is still needed
    // to free the object.
    bool open(vlc_fourcc_t chroma, unsigned w = 320, unsigned h = 240) {
        vd = static_cast<vout_display_t*>(vlc_object_create(VLC_OBJECT(mp), sizeof(vout_display_t)));
        video_format_Setup(&vd->source, chroma, w, h, w, h, 1, 1);
        video_format_Copy(&vd->fmt, &vd->source);
        cfg.display.width = 320;
        cfg.display.height = 240;
        cfg.display.sar.num = cfg.display.sar.den = 1;
        cfg.zoom.num = cfg.zoom.den = 1;
        cfg.is_display_filled = true;
        vd->cfg = &cfg;
        vd->owner.sys = reinterpret_cast<decltype(vd->owner.sys)>(this);
        vd->owner.event = event;
        vd->owner.window_new = window_new;
        vd->owner.window_del = window_del;
        // The strict flag admits no other module than the named one, so a failed open cannot be
        // hidden by a fallback output.
        vd->module = module_need(vd, "vout display", "apple", true);
        return vd->module != nullptr;
    }
    void close() {
        if (vd == nullptr) return;
        // The module is closed first because its cleanup still uses the display and its parent,
        // for instance to remove the settings callbacks.
        if (vd->module != nullptr) module_unneed(vd, vd->module);
        video_format_Clean(&vd->source);
        video_format_Clean(&vd->fmt);
        vlc_object_release(vd);
        vd = nullptr;
    }
    // Packs the arguments into the va_list that the display's control function takes. Nothing
    // checks them, so the caller must pass the types the query reads.
    int control(int query, ...) {
        va_list ap;
        va_start(ap, query);
        const int r = vd->control(vd, query, ap);
        va_end(ap);
        return r;
    }
    // Needs an open display, and gives null for a passive one.
    vur_apple::VURAppleMetalVideoView* v() { return vd->sys->view.get(); }
    // Displays one flat picture with the given tags.
    void display(video_transfer_func_t transfer, video_color_space_t space) {
        // Uses fmt and not source, because the picture must have the chroma the module settled on
        // in open.
        picture_t* pic = picture_NewFromFormat(&vd->fmt);
        // A failed assertion leaves this helper but not the calling test.
        ASSERT_NE(pic, nullptr);
        pic->format.transfer = transfer;
        pic->format.space = space;
        pic->format.primaries = space == COLOR_SPACE_BT2020 ? COLOR_PRIMARIES_BT2020 : COLOR_PRIMARIES_BT709;
        // 128 in each byte is mid grey with neutral chroma for I420, and plain grey for RGB32.
        for (int i = 0; i < pic->i_planes; ++i)
            memset(pic->p[i].p_pixels, 128, static_cast<size_t>(pic->p[i].i_pitch * pic->p[i].i_lines));
        // The picture is handed over with this call and is not released here. Pending settings are
        // also applied on this path.
        vd->display(vd, pic, nullptr);
    }
};

TEST(AppleHarness, QueriesAndSizes) {
    Harness h;
    ASSERT_TRUE(h.open(VLC_CODEC_I420));
    ASSERT_FALSE(h.sizes.empty());
    EXPECT_EQ(h.sizes.back(), std::make_pair(320, 240)) << "the display size reported at open";
    // 0 and 12 lie just outside the handled range of 1 to 11, so they test both ends.
    for (int q : {0, 12}) {
        EXPECT_EQ(h.control(q), -1);
        EXPECT_TRUE(h.log.has("Unknown request " + std::to_string(q)));
    }
    // These queries are sent with the configuration as their argument; 7 is the engine's viewpoint
    // query, the last before the added ones.
    for (int q : {2, 3, 4, 7}) EXPECT_EQ(h.control(q, h.vd->cfg), 0) << q;
    h.close();
    // No source aspect yet: fill mode 0 shows nothing; query 5 (source
    // aspect) or 6 (source crop) places it.
    for (int q : {VOUT_DISPLAY_CHANGE_SOURCE_ASPECT, VOUT_DISPLAY_CHANGE_SOURCE_CROP}) {
        SCOPED_TRACE(q);
        ASSERT_TRUE(h.open(VLC_CODEC_I420));
        h.display(TRANSFER_FUNC_BT709, COLOR_SPACE_BT709);
        // The width stays 0 although the picture was displayed, as no aspect has placed it yet.
        EXPECT_EQ(h.v()->lastGeometry().viewport.width, 0);
        EXPECT_EQ(h.control(q), 0);
        // The geometry is read after another picture, so that it reflects the query. A 320x240
        // source with square pixels fills the 320x240 view exactly.
        h.display(TRANSFER_FUNC_BT709, COLOR_SPACE_BT709);
        EXPECT_NEAR(h.v()->lastGeometry().viewport.width, 320, 1e-3);
        EXPECT_NEAR(h.v()->lastGeometry().viewport.height, 240, 1e-3);
        h.close();
    }
}

TEST(AppleHarness, DisplaySettingsOfTheParentOutput) {
    Harness h;
    // The output already holds a contrast: the display starts with it.
    var_Create(h.mp, "display-contrast", VLC_VAR_INTEGER);
    // settings_watch keeps an existing variable and reads 150 from it, while the missing ones are
    // created with inherited defaults.
    var_SetInteger(h.mp, "display-contrast", 150);
    ASSERT_TRUE(h.open(VLC_CODEC_I420));
    // Each setting logs twice: settings_apply prints the raw integer, then the query prints it
    // divided by 100, so 150 appears as 1.500000. No picture has been displayed yet, so these
    // lines come from open.
    for (const char* line : {"set display contrast:150", "apple set display contrast:1.500000",
                             "set display saturation:100", "apple set display saturation:1.000000",
                             "set display brightness:100", "apple set display brightness:1.000000"})
        EXPECT_EQ(h.log.count(line), 1u) << line;
    // Twice before the next picture: applied once, with the second value.
    var_SetInteger(h.mp, "display-saturation", 120);
    var_SetInteger(h.mp, "display-saturation", 40);
    EXPECT_EQ(h.log.count("apple set display saturation:0.400000"), 0u) << "not before the next picture";
    h.display(TRANSFER_FUNC_BT709, COLOR_SPACE_BT709);
    // The second picture shows that the pending flag was cleared by the first; otherwise the line
    // would be counted twice.
    h.display(TRANSFER_FUNC_BT709, COLOR_SPACE_BT709);
    EXPECT_EQ(h.log.count("apple set display saturation:0.400000"), 1u);
    EXPECT_EQ(h.log.count("apple set display saturation:1.200000"), 0u);
    // The queries themselves carry the display's current values.
    const struct {
        int query;
        const char* line;
    } queries[] = {
        {vur_apple::VOUT_DISPLAY_CHANGE_SATURATION, "apple set display saturation:0.400000"},
        {vur_apple::VOUT_DISPLAY_CHANGE_CONTRAST, "apple set display contrast:1.500000"},
        {vur_apple::VOUT_DISPLAY_CHANGE_BRIGHTNESS, "apple set display brightness:1.000000"},
    };
    for (const auto& q : queries) {
        // Lines from open and from the earlier pictures are already in the log, so the count is
        // compared with its value just before the query.
        const size_t before = h.log.count(q.line);
        EXPECT_EQ(h.control(q.query), 0);
        EXPECT_EQ(h.log.count(q.line), before + 1) << q.line;
    }
    EXPECT_EQ(h.control(vur_apple::VOUT_DISPLAY_CHANGE_FILL_MODE), 0);
}

TEST(AppleHarness, DisplayChromaFollowsTheHardwareDecoderFlag) {
    const struct {
        bool toolbox;
        vlc_fourcc_t want;
    } cases[] = {{false, VLC_CODEC_I420}, {true, VLC_CODEC_RGB32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toolbox);
        Harness h;
        // Set before open, because the chroma is chosen there.
        h.set_instance_bool("isvideotoolbox", c.toolbox);
        ASSERT_TRUE(h.open(VLC_CODEC_RGB32, 64, 32));
        EXPECT_EQ(h.vd->fmt.i_chroma, c.want);
        h.display(TRANSFER_FUNC_BT709, COLOR_SPACE_BT709);
        EXPECT_EQ(h.v()->counters().uploads, 1u);
        // The texture follows the 64 pixel picture, not the 320 pixel view.
        EXPECT_EQ(h.v()->textureWidth(), 64);
    }
}

// 128 by the output's own rule; this engine's pools hold 64 at the most.
TEST(AppleHarness, PoolHoldsWhatThePoolCan) {
    Harness h;
    ASSERT_TRUE(h.open(VLC_CODEC_I420, 16, 16));
    picture_pool_t* pool = h.vd->pool(h.vd, 300);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(picture_pool_GetSize(pool), 64u);
    // A pool that exists is returned whatever count is asked for, here 3 after 300.
    EXPECT_EQ(h.vd->pool(h.vd, 3), pool) << "made once";
}

TEST(AppleHarness, HdrFlagAndCodeByPictureAndMachine) {
    // The rows mostly differ from a neighbour in one condition. Three-plane PQ needs HDR mode and
    // BT.2020 but no Apple GPU; one-plane PQ also needs an Apple device name. Profile 5 on an
    // Apple device turns the flag on even with HDR mode off and BT.709 tags.
    const struct {
        const char* what;
        const char* device;
        bool toolbox;     // keeps a one-plane chroma
        bool hdr_mode, p5;
        video_transfer_func_t transfer;
        video_color_space_t space;
        bool edr;
        platform::ColorSpaceKind cs;
    } cases[] = {
        {"3 planes, PQ, BT.2020, no Apple GPU", "", false, true, false, TRANSFER_FUNC_SMPTE_ST2084,
         COLOR_SPACE_BT2020, true, platform::ColorSpaceKind::BT2020_PQ},
        {"3 planes, HLG", "", false, true, false, TRANSFER_FUNC_HLG, COLOR_SPACE_BT2020, true,
         platform::ColorSpaceKind::BT2020_HLG},
        {"3 planes, PQ, HDR mode off", "", false, false, false, TRANSFER_FUNC_SMPTE_ST2084, COLOR_SPACE_BT2020,
         false, platform::ColorSpaceKind::DeviceRGB},
        {"3 planes, PQ but BT.709", "", false, true, false, TRANSFER_FUNC_SMPTE_ST2084, COLOR_SPACE_BT709, false,
         platform::ColorSpaceKind::DeviceRGB},
        {"profile 5, no Apple GPU: flag off, code 8", "", false, true, true, TRANSFER_FUNC_BT709,
         COLOR_SPACE_BT709, false, platform::ColorSpaceKind::DeviceRGB},
        {"profile 5 on Apple M1: flag on, code 8", "Apple M1", false, false, true, TRANSFER_FUNC_BT709,
         COLOR_SPACE_BT709, true, platform::ColorSpaceKind::BT2020_HLG},
        {"one plane, PQ, no Apple GPU: no HDR", "", true, true, false, TRANSFER_FUNC_SMPTE_ST2084,
         COLOR_SPACE_BT2020, false, platform::ColorSpaceKind::DeviceRGB},
        {"one plane, PQ, Apple M2", "Apple M2", true, true, false, TRANSFER_FUNC_SMPTE_ST2084, COLOR_SPACE_BT2020,
         true, platform::ColorSpaceKind::BT2020_PQ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The device name is global to the process, so it is set before the display opens and put
        // back at the end of the case.
        platform::set_metal_device_name(c.device);
        Harness h;
        h.set_instance_bool("isvideotoolbox", c.toolbox);
        h.set_instance_bool("video-hdr-mode", c.hdr_mode);
        h.set_instance_bool("dovi-type-p5", c.p5);
        ASSERT_TRUE(h.open(c.toolbox ? VLC_CODEC_RGB32 : VLC_CODEC_I420));
        for (int i = 0; i < 3; ++i) {
            // Layer changes may be queued on the main queue, so it is drained after each picture,
            // for two seconds at the most, before the next one and before the layer is read.
            h.display(c.transfer, c.space);
            platform::main_queue().run_until([] { return platform::main_queue().pending() == 0; },
                                             std::chrono::seconds(2));
        }
        auto layer = h.v()->layer();
        EXPECT_EQ(layer->wantsExtendedDynamicRangeContent(), c.edr);
        const auto cs = layer->colorspace();
        // A layer without a colour space counts as device RGB.
        EXPECT_EQ(cs ? cs->kind() : platform::ColorSpaceKind::DeviceRGB, c.cs);
        platform::set_metal_device_name("");
    }
}

TEST(AppleHarness, PixelBufferPicturesAndTheCallbackOpaque) {
    Harness h;
    h.set_instance_bool("isvideotoolbox", true);
    int calls = 0;
    // A lambda with a capture cannot become a plain function pointer, and the opaque pointer must
    // stay null here, so the counter is reached through a static.
    static int* s_calls;
    s_calls = &calls;
    auto cb = +[](CVPixelBufferRef, void*) { ++*s_calls; };
    // A callback without its opaque pointer: no buffer, no call.
    libvlc_video_display_set_callbacks(h.mp, reinterpret_cast<void*>(cb), nullptr);
    ASSERT_TRUE(h.open(VLC_CODEC_CVPX_BGRA, 64, 32));
    EXPECT_EQ(h.vd->fmt.i_chroma, VLC_CODEC_CVPX_BGRA) << "the source chroma is kept";
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 32, kCVPixelFormatType_32BGRA, nullptr, &pb), kCVReturnSuccess);
    picture_t* pic = picture_NewFromFormat(&h.vd->fmt);
    ASSERT_NE(pic, nullptr);
    pic->context = vur_apple::cvpx_context_new(pb);
    // The picture's context holds its own reference, so the buffer outlives this release and the
    // comparison below is still valid.
    CVPixelBufferRelease(pb);
    ASSERT_EQ(vur_apple::cvpx_from_picture(pic), pb);
    h.vd->display(h.vd, pic, nullptr);
    EXPECT_EQ(h.v()->textureWidth(), 64) << "drawn through renderBuffer";
    EXPECT_EQ(h.v()->counters().uploads, 1u);
    // No render target is made without the opaque pointer, so there is no buffer to hand to the
    // callback.
    EXPECT_EQ(h.v()->renderTarget(), nullptr);
    EXPECT_EQ(calls, 0);
}

TEST(AppleHarness, OpaqueHardwareChromaGetsAPassiveDisplay) {
    Harness h;
    // Views are counted across the process and the harness has already made its own, so the test
    // compares with a baseline instead of zero.
    const std::size_t views = platform::live_view_count();
    ASSERT_TRUE(h.open(VLC_FOURCC('V', 'A', 'O', 'P')));
    EXPECT_EQ(h.vd->sys->view, nullptr);
    EXPECT_EQ(platform::live_view_count(), views) << "no view";
    EXPECT_EQ(h.vd->fmt.i_chroma, VLC_FOURCC('V', 'A', 'O', 'P'));
    // A passive display accepts the whole range, including the added queries 8 to 11, though it
    // has no view to change. Queries that read no argument ignore the extra one.
    for (int q = 1; q <= 11; ++q) EXPECT_EQ(h.control(q, h.vd->cfg), 0) << q;
    EXPECT_EQ(h.control(12), -1);
    EXPECT_EQ(var_GetInteger(h.inst->p_libvlc_int, "video_angle"), 0);
    h.close();
    // The angle lives on the instance, which outlasts the display, so it can still be read after
    // close: 0 while open, -1 once closed.
    EXPECT_EQ(var_GetInteger(h.inst->p_libvlc_int, "video_angle"), -1);
}

}  // namespace
