// The transform override at the filter level: loaded by name as the engine's
// filter chains load it.
#include <gtest/gtest.h>

#include <vlc_common.h>
#include <vlc_filter.h>
#include <vlc_modules.h>

#include "test_support.h"

namespace {

// What load() leaves behind for one attempt, and what unload() takes apart again. The filter is
// set even when no module opened, so each load() needs its unload(). The other fields are copied
// from the output format only on success: a load that nobody served shows an empty module name and
// a size of 0 by 0.
struct Loaded {
    filter_t* filter = nullptr;
    std::string module;  // "" when nothing opened
    video_orientation_t out = ORIENT_NORMAL;
    unsigned width = 0, height = 0;
};

// Loads "transform{...}" as a video filter under `parent` with the given
// input chroma and orientation.
Loaded load(vlc_object_t* parent, const char* chain, vlc_fourcc_t chroma, video_orientation_t orientation) {
    Loaded l;
    auto* f = static_cast<filter_t*>(vlc_object_create(parent, sizeof(filter_t)));
    es_format_Init(&f->fmt_in, VIDEO_ES, chroma);
    video_format_Setup(&f->fmt_in.video, chroma, 320, 240, 320, 240, 1, 1);
    f->fmt_in.video.orientation = orientation;
    // The output starts as a copy of the input, so a changed orientation or size in the result is
    // the module's doing. The copy owns its own data, hence the two cleans in unload().
    es_format_Copy(&f->fmt_out, &f->fmt_in);
    f->b_allow_fmt_out_change = true;  // as in the engine's filter chains
    char* name = nullptr;
    // Splits "transform{type=90}" into the name "transform" and the option list type=90 in p_cfg.
    // The returned string is the rest of the chain after the first module, which these tests do
    // not use, so it is freed at once.
    free(config_ChainCreate(&name, &f->p_cfg, chain));
    // The strict flag limits the search to modules answering to that name. Both the pass-through
    // and the stock filter do, so when the one tried first declines, the other gets its turn.
    f->p_module = module_need(f, "video filter", name, true);
    free(name);
    if (f->p_module != nullptr) {
        l.module = module_get_object(f->p_module);
        l.out = f->fmt_out.video.orientation;
        l.width = f->fmt_out.video.i_width;
        l.height = f->fmt_out.video.i_height;
    }
    l.filter = f;
    return l;
}

// The module closes first, while the options and formats it may still read exist; the object that
// carries them goes last.
void unload(Loaded& l) {
    if (l.filter->p_module != nullptr) module_unneed(l.filter, l.filter->p_module);
    config_ChainDestroy(l.filter->p_cfg);
    es_format_Clean(&l.filter->fmt_in);
    es_format_Clean(&l.filter->fmt_out);
    vlc_object_release(l.filter);
}

class Transform : public ::testing::Test {
protected:
    void SetUp() override {
        inst_ = vurtest::new_instance({});
        ASSERT_NE(inst_, nullptr);
        // Installed before any filter is loaded, so that log_ sees every warning. log_ is a
        // fixture member and outlives the instance, which TearDown releases.
        libvlc_log_set(inst_, vurtest::LogLines::cb, &log_);
        // The pass-through reads "isvideotoolbox" from the instance object, so the same object
        // serves here as variable holder and as default parent of the filters.
        core_ = VLC_OBJECT(inst_->p_libvlc_int);
    }
    void TearDown() override { libvlc_release(inst_); }
    void set_toolbox(bool on) { var_SetBool(core_, "isvideotoolbox", on); }

    libvlc_instance_t* inst_ = nullptr;
    vlc_object_t* core_ = nullptr;
    vurtest::LogLines log_;
};

TEST_F(Transform, PassThroughRelabelsTheOrientation) {
    set_toolbox(true);
    // The last row checks that turns add up: 90 degrees asked of a picture already labelled 90
    // must give 180. The other rows start from the normal orientation, where the result is the
    // asked operation alone.
    const struct {
        const char* chain;
        video_orientation_t in, out;
    } cases[] = {
        {"transform{type=90}", ORIENT_NORMAL, ORIENT_ROTATED_90},    // 6: a display turns it clockwise
        {"transform{type=270}", ORIENT_NORMAL, ORIENT_ROTATED_270},  // 5
        {"transform{type=180}", ORIENT_NORMAL, ORIENT_ROTATED_180},  // 3
        {"transform{type=hflip}", ORIENT_NORMAL, ORIENT_HFLIPPED},   // 1
        {"transform{type=transpose}", ORIENT_NORMAL, ORIENT_TRANSPOSED},  // 4
        {"transform{type=90}", ORIENT_ROTATED_90, ORIENT_ROTATED_180},    // 6 with 90: 3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chain) + " on orientation " + std::to_string(c.in));
        Loaded l = load(core_, c.chain, VLC_CODEC_I420, c.in);
        EXPECT_EQ(l.module, "tolvan_transform");
        EXPECT_EQ(l.out, c.out);
        // Even for the quarter turns the size stays 320x240, since only the label changes and no
        // rows and columns are exchanged.
        EXPECT_EQ(l.width, 320u) << "otherwise a copy";
        EXPECT_EQ(l.height, 240u);
        picture_t* pic = picture_NewFromFormat(&l.filter->fmt_in.video);
        ASSERT_NE(pic, nullptr);
        // Filter() returns its argument without taking a reference, so the single release below is
        // enough.
        EXPECT_EQ(l.filter->pf_video_filter(l.filter, pic), pic) << "the input picture itself";
        picture_Release(pic);
        unload(l);
    }
}

TEST_F(Transform, MissingOrUnknownTypeWarnsAndUsesNinety) {
    set_toolbox(true);
    // (Without the option at all, the stock option's default "90" applies.)
    for (const char* chain : {"transform{type=sideways}", "transform{type=Ninety}"}) {
        SCOPED_TRACE(chain);
        // log_ keeps growing over both passes, so the check compares with the count before this
        // load and demands exactly one more warning.
        const size_t before = log_.count("No valid transform mode provided, using '90'");
        Loaded l = load(core_, chain, VLC_CODEC_I420, ORIENT_NORMAL);
        EXPECT_EQ(l.module, "tolvan_transform");
        EXPECT_EQ(l.out, ORIENT_ROTATED_90);
        EXPECT_EQ(log_.count("No valid transform mode provided, using '90'"), before + 1);
        unload(l);
    }
}

TEST_F(Transform, WhoServesWhichCase) {
    // Each row isolates one condition of the pass-through's Open: a pixel-buffer chroma is enough
    // without the variable, a software chroma is not, and a filter as parent makes it decline even
    // with the variable set.
    const struct {
        const char* what;
        bool toolbox;
        vlc_fourcc_t chroma;
        bool under_filter;
        const char* module;
    } cases[] = {
        {"pixel-buffer picture without the hardware decoder", false, VLC_CODEC_CVPX_BGRA, false, "tolvan_transform"},
        {"software picture without the hardware decoder", false, VLC_CODEC_I420, false, "transform"},
        {"inside a converter chain", true, VLC_CODEC_I420, true, "transform"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set on each pass, because the value would otherwise carry over from the row before.
        set_toolbox(c.toolbox);
        vlc_object_t* parent = core_;
        filter_t* chain_filter = nullptr;
        if (c.under_filter) {
            // As the engine's filter chains make them: objects of type "filter".
            chain_filter = static_cast<filter_t*>(vlc_object_create(core_, sizeof(filter_t)));
            chain_filter->obj.object_type = "filter";
            parent = VLC_OBJECT(chain_filter);
        }
        Loaded l = load(parent, "transform{type=90}", c.chroma, ORIENT_NORMAL);
        EXPECT_EQ(l.module, c.module);
        unload(l);
        // The child filter is already gone through unload() when its parent is released.
        if (chain_filter) vlc_object_release(chain_filter);
    }
}

}  // namespace
