// Charset detection, plans, languages and conversion of subtitle files, and
// a bounded mutation loop through them and the text renderer's layout.
#include <gtest/gtest.h>

#include <iconv.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "layout.h"
#include "wrapdemux/subtitle_charset.h"

// The engine's log macros name the module.
const char vlc_module_name[] = "subtitle_charset_test";

namespace {

// Reads in binary mode, so the bytes reach the tests unchanged. A file that cannot be opened gives
// an empty string, which the detection test asserts against.
std::string source(const char* name) {
    std::ifstream in(std::string(VUR_SUBTITLE_SOURCES) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// glibc's iconv, independent of the code under test.
std::string encode(const std::string& utf8, const char* to) {
    iconv_t cd = iconv_open(to, "UTF-8");
    // Four bytes for each UTF-8 byte is more than these charsets need; the extra 16 keep the
    // buffer non-empty for empty input.
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size(), out_left = out.size();
    char* o = out.data();
    EXPECT_NE(iconv(cd, &in, &in_left, &o, &out_left), static_cast<size_t>(-1)) << to;
    iconv_close(cd);
    // iconv lowers out_left by what it writes. "你好，世界" is 15 bytes of UTF-8, so the buffer holds
    // 76; GB18030 takes 10, out_left ends at 66, and the string is cut to 10.
    out.resize(out.size() - out_left);
    return out;
}

std::string detect(const std::string& bytes) {
    // Only the first 4096 bytes are looked at, so in a longer text the last multibyte character
    // may be cut in half.
    return vur_subtitle_detect(reinterpret_cast<const uint8_t*>(bytes.data()), std::min<size_t>(bytes.size(), 4096));
}

TEST(SubtitleCharset, DetectionOfSubtitleText) {
    // The wanted name can differ from the encoding used: GBK text is reported as GB18030 and
    // EUC-KR text as UHC, each a superset that decodes the same bytes.
    const struct {
        const char* src;
        const char* encoding;  // nullptr: the UTF-8 source itself
        const char* want;
    } cases[] = {
        {"zh.srt", "GB18030", "GB18030"},        {"zh.srt", "GBK", "GB18030"},
        {"ja.srt", "SHIFT_JIS", "SHIFT_JIS"},    {"ja.srt", "EUC-JP", "EUC-JP"},
        {"zhtw.srt", "BIG5", "BIG5"},            {"ko.srt", "EUC-KR", "UHC"},
        {"ru.srt", "WINDOWS-1251", "WINDOWS-1251"}, {"ru.srt", "KOI8-R", "KOI8-R"},
        {"fr1252.srt", "WINDOWS-1252", "WINDOWS-1252"}, {"fr.srt", "ISO-8859-1", "ISO-8859-1"},
        {"zh.srt", nullptr, "UTF-8"},
    };
    for (const auto& c : cases) {
        const std::string text = source(c.src);
        ASSERT_FALSE(text.empty()) << c.src;
        EXPECT_EQ(detect(c.encoding ? encode(text, c.encoding) : text), c.want) << c.src << " in " << c.encoding;
    }
    EXPECT_EQ(detect("1\n00:00:00,000 --> 00:00:01,000\nplain ascii text\n"), "ASCII");
    // An empty name is the "nothing recognised" result. The plan test maps it to Pass, and the
    // conversion test decodes this same byte pair as GB18030.
    EXPECT_EQ(detect("1\r\n00:00:00,000 --> 00:00:30,000\r\nhello \x81\x8d world\r\n"), "") << "nothing recognised";
}

TEST(SubtitleCharset, ByteOrderMarks) {
    const struct {
        std::string bytes;
        const char* want;
    } cases[] = {{"\xEF\xBB\xBFtext", "UTF-8"}, {"\xFF\xFEt\0", "UTF-16LE"}, {"\xFE\xFF\0t", "UTF-16BE"},
                 {"text", nullptr},             {"\xEF\xBB", nullptr}};
    for (const auto& c : cases) {
        const auto got = vur_subtitle_bom(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(got.has_value(), c.want != nullptr);
        // EXPECT_EQ does not stop the test, so a mismatch above still gets here; neither side may
        // be read unless both exist.
        if (got && c.want) {
            EXPECT_EQ(*got, c.want);
        }
    }
}

// Given to vur_subtitle_plan as its test of whether a charset can be converted to UTF-8. A failed
// open returns -1, not null, and leaves nothing to close.
bool knows(const char* name) {
    iconv_t cd = iconv_open("UTF-8", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

TEST(SubtitleCharset, Plans) {
    using K = vur_charset_plan;
    // UTF-8 needs no conversion and is announced in the spelling it was detected with, "utf8"
    // included. Converted text is announced as UTF-8, whatever it was before, and Pass announces
    // nothing.
    const struct {
        const char* detected;
        K::Kind kind;
        const char* announce;
    } cases[] = {
        {"UTF-8", K::Announce, "UTF-8"},    {"utf8", K::Announce, "utf8"},     {"", K::Pass, ""},
        {"NO-SUCH-CHARSET", K::Pass, ""},   {"GB18030", K::PerBlock, "UTF-8"}, {"UHC", K::PerBlock, "UTF-8"},
        {"UTF-16LE", K::WholeFile, "UTF-8"}, {"ASCII", K::PerBlock, "UTF-8"},
    };
    for (const auto& c : cases) {
        const vur_charset_plan p = vur_subtitle_plan(c.detected, knows);
        EXPECT_EQ(p.kind, c.kind) << c.detected;
        EXPECT_EQ(p.announce, c.announce) << c.detected;
    }
}

TEST(SubtitleCharset, LanguageFromTheFileName) {
    // The language is the part between the last two dots of the file name, with its case kept.
    // Digits, a single letter, 17 letters, a trailing hyphen and an empty part are turned down,
    // and a dot in a directory name does not count.
    const struct {
        const char* path;
        const char* want;
    } cases[] = {
        {"movie.en.srt", "en"},          {"/media/show.s01e01.en.srt", "en"}, {"movie.chs.ass", "chs"},
        {"/a/film.pt-BR.srt", "pt-BR"},  {"film.zh-Hans.srt", "zh-Hans"},     {"film.English.srt", "English"},
        {"movie.2019.srt", nullptr},     {"/media.dir/movie.srt", nullptr},   {"movie.srt", nullptr},
        {"movie.e.srt", nullptr},        {"movie.abcdefghijklmnopq.srt", nullptr}, {"movie.en-.srt", nullptr},
        {"movie..srt", nullptr},         {".en.srt", "en"},                   {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto got = vur_subtitle_language(c.path);
        EXPECT_EQ(got.has_value(), c.want != nullptr) << (c.path ? c.path : "(null)");
        if (got && c.want) {
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(SubtitleCharset, ConversionOfOneSubtitle) {
    vlc_iconv_t cd = vlc_iconv_open("UTF-8", "GB18030");
    ASSERT_NE(cd, reinterpret_cast<vlc_iconv_t>(-1));
    const std::string gb = encode("你好，世界", "GB18030");
    // Starts at a value other than zero, so the check for 0 below shows that the call wrote it.
    size_t left = 99;
    // The extra byte is the terminating zero: it is converted with the text, which makes the
    // result a C string. The caller frees it.
    char* out = convert2Utf8(cd, gb.c_str(), gb.size() + 1, &left);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "你好，世界");
    EXPECT_EQ(left, 0u);
    free(out);

    const char bad[] = "bad \x81 pair";
    EXPECT_EQ(convert2Utf8(cd, bad, sizeof bad, &left), nullptr);
    // sizeof counts 11 bytes with the terminator. "bad " takes 4, and 0x81 followed by a space is
    // no valid pair, so 7 remain.
    EXPECT_EQ(left, 7u) << "the bytes from the invalid pair on";

    // The decoder then reads the empty-detection text in its own encoding.
    const char pair[] = "hello \x81\x8d world";
    // The same descriptor is used again after the failed conversion, which must not spoil the next
    // one.
    out = convert2Utf8(cd, pair, sizeof pair, &left);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "hello 亶 world");
    free(out);
    vlc_iconv_close(cd);

    vlc_iconv_t u16 = vlc_iconv_open("UTF-8", "UTF-16LE");
    const std::string le = encode("1\n00:00:00,000 --> 00:00:01,000\nÇa va\n", "UTF-16LE");
    // The length is passed without a terminator, since UTF-16LE text has a zero byte in every
    // ASCII character.
    const auto whole = vur_convert_whole(u16, reinterpret_cast<const uint8_t*>(le.data()), le.size());
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, "1\n00:00:00,000 --> 00:00:01,000\nÇa va\n");
    vlc_iconv_close(u16);
}

// Random and mutated subtitle files through detection, conversion and
// language, and arbitrary UTF-8 through the renderer's layout: no crash, no
// sanitizer report. Bounded in time.
TEST(SubtitleCharset, MutationLoop) {
    // The fixed seed repeats the same sequence of inputs in each run; only how far it gets depends
    // on the machine's speed.
    std::mt19937 rng(12345);
    const std::vector<std::string> seeds = {encode(source("zh.srt"), "GB18030"), encode(source("ja.srt"), "SHIFT_JIS"),
                                            source("ko.srt"), encode(source("fr1252.srt"), "WINDOWS-1252")};
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Face(lib, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    long rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::string bytes = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 16);
        // An erase or a cut at 0 can empty the string, and the modulo below would then divide by
        // zero.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 4) {
            case 0: bytes[at] = static_cast<char>(rng()); break;
            // erase stops at the end of the string, so a count that reaches past it is fine.
            case 1: bytes.erase(at, 1 + rng() % 8); break;
            case 2: bytes.insert(at, 1 + rng() % 4, static_cast<char>(rng())); break;
            default: bytes.resize(at); break;
            }
        }
        // About one round in eight drops the mutated file for 0 to 599 purely random bytes.
        if (rng() % 8 == 0) {
            bytes.resize(rng() % 600);
            for (char& c : bytes) c = static_cast<char>(rng());
        }
        const std::string name = detect(bytes);
        const vur_charset_plan plan = vur_subtitle_plan(name, knows);
        if (!plan.from.empty()) {
            vlc_iconv_t cd = vlc_iconv_open("UTF-8", plan.from.c_str());
            size_t left = 0;
            // The single-subtitle conversion gets the bytes up to the first zero, the whole-file
            // one gets them all. A failed conversion returns null, which free accepts.
            free(convert2Utf8(cd, bytes.c_str(), strlen(bytes.c_str()) + 1, &left));
            (void)vur_convert_whole(cd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            vlc_iconv_close(cd);
        }
        (void)vur_subtitle_language(bytes.c_str());
        (void)vur_subtitle_bom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());

        // The layout takes the bytes as UTF-8, one face, a random width.
        std::vector<vur_ft::StyledChar> chars;
        // About one character in 16 has no face, so the layout also meets characters without a
        // font.
        for (uint32_t cp : vur_ft::utf8_decode(bytes.c_str()))
            chars.push_back({cp, rng() % 16 == 0 ? nullptr : face, 8 + static_cast<int>(rng() % 40), 0});
        // The width runs from -20 to 279, so zero and negative widths are covered too.
        const auto lines = vur_ft::layout_text(chars, static_cast<int>(rng() % 300) - 20,
                                               static_cast<vur_ft::BaseDirection>(rng() % 3));
        for (const auto& l : lines) EXPECT_GE(l.width, 0);
        ++rounds;
    }
    // The face goes first: FT_Done_FreeType also destroys the faces still open in the library.
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    RecordProperty("rounds", static_cast<int>(rounds));
    // Fails when the time limit passed with hardly any input tried.
    EXPECT_GT(rounds, 10);
}

}  // namespace
