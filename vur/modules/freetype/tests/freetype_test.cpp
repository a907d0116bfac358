// The text renderer through the engine: a filter made under a media player
// with the renderer forced by name, rendering regions directly. The
// system's fonts are a test fontconfig holding only DejaVu Sans (no CJK
// glyphs, no monospaced face), so only the bundle font can give CJK glyphs.
// Sizes are checked against FreeType's own rendering of the same face at
// the expected pixel size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <fstream>
#include <string>

#include <vlc_common.h>
#include <vlc_filter.h>
#include <vlc_modules.h>
#include <vlc_subpicture.h>
#include <vlc_text_style.h>

#include "fontdefaultconfig.h"
#include "test_support.h"

namespace {

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const std::string kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const std::string kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// The test fontconfig: DejaVu Sans and its bold only, a private cache.
std::string make_test_fontconfig() {
    const std::string dir = "/tmp/vur-ft-test-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/fonts").c_str(), 0700);
    symlink(kDejaVu.c_str(), (dir + "/fonts/DejaVuSans.ttf").c_str());
    symlink(kDejaVuBold.c_str(), (dir + "/fonts/DejaVuSans-Bold.ttf").c_str());
    std::ofstream(dir + "/fonts.conf") << "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" << dir
                                       << "/fonts</dir>\n  <cachedir>" << dir << "/cache</cachedir>\n</fontconfig>\n";
    return dir;
}

struct Env : ::testing::Environment {
    std::string dir;
    void SetUp() override {
        dir = make_test_fontconfig();
        setenv("FONTCONFIG_FILE", (dir + "/fonts.conf").c_str(), 1);
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

// FreeType's own bitmap size of a code point (or glyph 0 when cp is 0).
struct Ink {
    int w = 0, h = 0;
};
Ink freetype_ink(const std::string& file, int index, uint32_t cp, int px) {
    FT_Library lib;
    FT_Init_FreeType(&lib);
    FT_Face face;
    Ink ink;
    if (FT_New_Face(lib, file.c_str(), index, &face) == 0) {
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(px));
        const FT_UInt g = cp != 0 ? FT_Get_Char_Index(face, cp) : 0;
        if (FT_Load_Glyph(face, g, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) == 0 &&
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0)
            ink = {static_cast<int>(face->glyph->bitmap.width), static_cast<int>(face->glyph->bitmap.rows)};
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return ink;
}

struct Rendered {
    int result = VLC_EGENERIC;
    int width = 0, height = 0;          // region size
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // box of pixels with alpha > 0
    long lit = 0;                        // pixels with alpha > 0
    uint32_t centre_rgb = 0;             // colour of the most opaque pixel
    int top_x = -1;                      // first lit column of the topmost lit row
    int ink_w() const { return x1 - x0 + 1; }
    int ink_h() const { return y1 - y0 + 1; }
};

class Renderer : public ::testing::Test {
protected:
    void SetUp() override {
        // No outline, shadow or background unless a test sets them: the ink
        // is the glyphs' own.
        inst_ = vurtest::new_instance({"--freetype-outline-opacity=0", "--freetype-shadow-opacity=0", "-vv"});
        libvlc_log_set(inst_, vurtest::LogLines::cb, &log_);
        mp_ = libvlc_media_player_new(inst_);
        set_int("sub-text-scale", 75);
    }
    void TearDown() override {
        close();
        libvlc_media_player_release(mp_);
        libvlc_release(inst_);
        vur_fonts_set_bundle_dir(nullptr);
    }
    vlc_object_t* mp_obj() { return VLC_OBJECT(mp_); }
    void set_int(const char* name, int64_t v) {
        if (var_Type(mp_obj(), name) == 0) var_Create(mp_obj(), name, VLC_VAR_INTEGER);
        var_SetInteger(mp_obj(), name, v);
    }
    void set_bool(const char* name, bool v) {
        if (var_Type(mp_obj(), name) == 0) var_Create(mp_obj(), name, VLC_VAR_BOOL);
        var_SetBool(mp_obj(), name, v);
    }
    void set_string(const char* name, const char* v) {
        if (var_Type(mp_obj(), name) == 0) var_Create(mp_obj(), name, VLC_VAR_STRING);
        var_SetString(mp_obj(), name, v);
    }

    bool open(unsigned height = 1080, int (*attachments)(filter_t*, input_attachment_t***, int*) = nullptr) {
        f_ = static_cast<filter_t*>(vlc_object_create(mp_obj(), sizeof(filter_t)));
        video_format_Init(&f_->fmt_out.video, VLC_CODEC_RGBA);
        f_->fmt_out.video.i_width = f_->fmt_out.video.i_visible_width = height * 16 / 9;
        f_->fmt_out.video.i_height = f_->fmt_out.video.i_visible_height = height;
        f_->pf_get_attachments = attachments;
        f_->p_module = module_need(f_, "text renderer", "tolvan_freetype", true);
        return f_->p_module != nullptr;
    }
    void close() {
        if (f_ == nullptr) return;
        if (f_->p_module != nullptr) module_unneed(f_, f_->p_module);
        vlc_object_release(f_);
        f_ = nullptr;
    }

    // Renders `text` (one segment; `style` merged in when given).
    Rendered render(const char* text, const text_style_t* style = nullptr) {
        video_format_t fmt;
        video_format_Init(&fmt, VLC_CODEC_TEXT);
        subpicture_region_t* r = subpicture_region_New(&fmt);
        r->p_text = text_segment_New(text);
        if (style != nullptr) r->p_text->style = text_style_Duplicate(style);
        Rendered out = render_region(r, r);
        subpicture_region_Delete(r);
        return out;
    }
    Rendered render_region(subpicture_region_t* out_region, subpicture_region_t* in) {
        Rendered out;
        static const vlc_fourcc_t chromas[] = {VLC_CODEC_RGBA, 0};
        out.result = f_->pf_render(f_, out_region, in, chromas);
        if (out.result != VLC_SUCCESS || out_region->p_picture == nullptr) return out;
        const plane_t& p = out_region->p_picture->p[0];
        out.width = static_cast<int>(out_region->fmt.i_visible_width);
        out.height = static_cast<int>(out_region->fmt.i_visible_height);
        out.x0 = out.width, out.y0 = out.height;
        int best = 0;
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) {
                const uint8_t* px = p.p_pixels + y * p.i_pitch + 4 * x;
                if (px[3] == 0) continue;
                ++out.lit;
                if (out.top_x < 0) out.top_x = x;
                out.x0 = std::min(out.x0, x), out.x1 = std::max(out.x1, x);
                out.y0 = std::min(out.y0, y), out.y1 = std::max(out.y1, y);
                if (px[3] > best) best = px[3], out.centre_rgb = (px[0] << 16) | (px[1] << 8) | px[2];
            }
        return out;
    }

    libvlc_instance_t* inst_ = nullptr;
    libvlc_media_player_t* mp_ = nullptr;
    filter_t* f_ = nullptr;
    vurtest::LogLines log_;
};

TEST_F(Renderer, FontSizesFollowTheRelativeSizeAndTheUserScale) {
    const struct {
        const char* what;
        int64_t scale, rel;
        int px;
    } cases[] = {
        {"s 75: 10 % of 1080 is 107, times 0.75", 75, 0, 80},
        {"rel 16: 6.25 % is 67, times 0.75", 75, 16, 50},
        {"s 150: 160, then p 150", 150, 0, 240},
        {"s 0 counts as 100: 107, then p 116", 0, 0, 124},
        {"s 151 counts as 100", 151, 0, 124},
        {"s -5 counts as 100", -5, 0, 124},
    };
    ASSERT_TRUE(open(1080));
    for (const auto& c : cases) {
        set_int("sub-text-scale", c.scale);
        set_int("freetype-rel-fontsize", c.rel);
        const Rendered r = render("H");
        ASSERT_EQ(r.result, VLC_SUCCESS) << c.what;
        const Ink want = freetype_ink(kDejaVu, 0, 'H', c.px);
        EXPECT_NEAR(r.ink_h(), want.h, 1) << c.what;
        EXPECT_NEAR(r.ink_w(), want.w, 1) << c.what;
    }
}

TEST_F(Renderer, LiveStylesApplyAtTheNextRender) {
    ASSERT_TRUE(open(720));
    const Rendered plain = render("Subtitle");
    set_bool("freetype-bold", true);
    const Rendered bold = render("Subtitle");
    EXPECT_GT(bold.lit, plain.lit * 11 / 10) << "bold draws more ink";
    set_bool("freetype-bold", false);
    EXPECT_EQ(render("Subtitle").lit, plain.lit) << "and bold goes away again";

    set_int("freetype-color", 0x00ff00);
    EXPECT_EQ(render("Subtitle").centre_rgb, 0x00ff00u);

    set_int("freetype-rel-fontsize", 20);  // 5 % of the height
    const Rendered small = render("Subtitle");
    EXPECT_LT(small.ink_h(), plain.ink_h() * 6 / 10);
    set_int("freetype-rel-fontsize", 0);

    set_int("freetype-background-opacity", 255);
    set_int("freetype-background-color", 0x0000ff);
    const Rendered boxed = render("Subtitle");
    EXPECT_GT(boxed.lit, plain.lit * 2) << "the background box is drawn";

    set_string("freetype-font", "");
    render("Subtitle");
    EXPECT_GE(log_.count("UpdateDefaultLiveStyles: def rel font size"), 1u);
    const auto lines = log_.containing("UpdateDefaultLiveStyles");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("font: STHeitiSC-Light"), std::string::npos) << lines.back();
}

TEST_F(Renderer, RegionsWithoutTextAreRefused) {
    ASSERT_TRUE(open());
    static const vlc_fourcc_t chromas[] = {VLC_CODEC_RGBA, 0};
    video_format_t fmt;
    video_format_Init(&fmt, VLC_CODEC_TEXT);
    subpicture_region_t* r = subpicture_region_New(&fmt);
    EXPECT_EQ(f_->pf_render(f_, r, nullptr, chromas), VLC_EGENERIC);
    EXPECT_EQ(log_.count("p_region_in is null"), 1u);
    EXPECT_EQ(f_->pf_render(f_, r, r, chromas), VLC_EGENERIC);
    EXPECT_EQ(log_.count("p_region_in->p_text is null"), 1u);
    EXPECT_EQ(r->p_picture, nullptr) << "nothing drawn";
    subpicture_region_Delete(r);
}

TEST_F(Renderer, CjkTextComesFromTheBundleFont) {
    ASSERT_TRUE(open(1080));
    // 80 px at s 75: each glyph's ink matches FreeType's rendering of the
    // bundle font (face 0 of the collection), not a missing-glyph box.
    for (uint32_t cp : {0x4f60u, 0x597du}) {
        char utf8[4] = {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                        static_cast<char>(0x80 | (cp & 0x3f)), 0};
        const Rendered r = render(utf8);
        ASSERT_EQ(r.result, VLC_SUCCESS);
        const Ink want = freetype_ink(kNotoCjk, 0, cp, 80);
        const Ink tofu = freetype_ink(kDejaVu, 0, 0, 80);
        EXPECT_NEAR(r.ink_w(), want.w, 1) << std::hex << cp;
        EXPECT_NEAR(r.ink_h(), want.h, 1) << std::hex << cp;
        EXPECT_FALSE(std::abs(r.ink_w() - tofu.w) <= 1 && std::abs(r.ink_h() - tofu.h) <= 1);
    }
    EXPECT_EQ(log_.count("default_fonts:"), 0u);
}

TEST_F(Renderer, TheDefaultFontFileIsTheLastResortWhenReadable) {
    set_string("default-freetype-font", kDejaVu.c_str());
    ASSERT_TRUE(open(1080));
    EXPECT_EQ(log_.count("default_fonts: " + kDejaVu), 1u);
    // No face of the test fonts has 你: step 5 gives DejaVu Sans, whose
    // missing-glyph box is drawn.
    const Rendered r = render("\xe4\xbd\xa0");
    const Ink tofu = freetype_ink(kDejaVu, 0, 0, 80);
    EXPECT_NEAR(r.ink_w(), tofu.w, 1);
    EXPECT_NEAR(r.ink_h(), tofu.h, 1);
    render("\xe4\xbd\xa0");
    EXPECT_EQ(log_.count("default_fonts:"), 1u) << "logged once, at open";
    close();

    // A missing file is ignored without a word: the bundle font serves.
    set_string("default-freetype-font", "/nonexistent/font.ttf");
    ASSERT_TRUE(open(1080));
    const Rendered cjk = render("\xe4\xbd\xa0");
    EXPECT_NEAR(cjk.ink_h(), freetype_ink(kNotoCjk, 0, 0x4f60, 80).h, 1);
    EXPECT_EQ(log_.count("default_fonts:"), 1u);
}

// In a fresh process (the message is once per process): renders many CJK
// glyphs without the bundle folder, with stderr in a file; exits 0 when the
// message appeared exactly once.
TEST_F(Renderer, AMissingBundleFontIsReportedOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vur_fonts_set_bundle_dir("/nonexistent-bundle");
            const std::string err = "/tmp/vur-ft-stderr-" + std::to_string(getpid());
            const int fd = ::open(err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
            dup2(fd, 2);
            if (!this->open(1080)) _exit(3);
            for (int i = 0; i < 3; ++i) render("\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c");
            fflush(stderr);
            std::ifstream in(err);
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            unlink(err.c_str());
            size_t n = 0;
            for (size_t pos = all.find("Font file not found."); pos != std::string::npos;
                 pos = all.find("Font file not found.", pos + 1))
                ++n;
            _exit(n == 1 ? 0 : 10 + static_cast<int>(n));
        },
        ::testing::ExitedWithCode(0), "");
}

// The media's attachments: DejaVu Sans Mono, which the test fonts lack.
int mono_attachment(filter_t*, input_attachment_t*** list, int* count) {
    std::ifstream in(kDejaVuMono, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *list = static_cast<input_attachment_t**>(malloc(sizeof(input_attachment_t*)));
    (*list)[0] = vlc_input_attachment_New("DejaVuSansMono.ttf", "application/x-truetype-font", "",
                                          bytes.data(), static_cast<int>(bytes.size()));
    *count = 1;
    return VLC_SUCCESS;
}

TEST_F(Renderer, AnAttachedFontServesItsFamily) {
    ASSERT_TRUE(open(720, mono_attachment));
    text_style_t* st = text_style_Create(STYLE_NO_DEFAULTS);
    st->psz_fontname = strdup("DejaVu Sans Mono");
    const Rendered narrow = render("iiiiiiii", st);
    const Rendered wide = render("WWWWWWWW", st);
    EXPECT_EQ(narrow.width, wide.width) << "monospaced: equal advances";
    text_style_Delete(st);
    // A family the system knows comes first: proportional DejaVu Sans.
    st = text_style_Create(STYLE_NO_DEFAULTS);
    st->psz_fontname = strdup("DejaVu Sans");
    EXPECT_LT(render("iiiiiiii", st).width * 2, render("WWWWWWWW", st).width);
    text_style_Delete(st);
}

TEST_F(Renderer, ArabicRunsRightToLeft) {
    ASSERT_TRUE(open(720));
    // Alef (tall) first, then spaces and beh (low): right to left, the
    // alef's top is in the right half.
    const Rendered r = render("\xd8\xa7   \xd8\xa8");
    ASSERT_EQ(r.result, VLC_SUCCESS);
    EXPECT_GT(r.top_x, r.width / 2);
    // The same letters as Latin-range look-alikes stay left to right: "l"
    // (tall) first is on the left.
    const Rendered latin = render("l   a");
    EXPECT_LT(latin.top_x, latin.width / 2);
}

}  // namespace
