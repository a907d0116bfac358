// Subtitle files in legacy charsets in real playback: the test text
// recorder ("textrec") writes the exact text each subtitle reached the
// renderer with, to be compared with the UTF-8 source the file was made
// from. The player's "--subsdec-encoding" is CP1252 unless a row says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

std::string media(const std::string& name) { return std::string(VUR_SUBTITLE_MEDIA_DIR) + "/" + name; }

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        // The decoder ends a cue's text with its line break.
        while (l.size() >= 2 && l.compare(l.size() - 2, 2, "\\n") == 0) l.resize(l.size() - 2);
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// The cue texts of an SRT source, in order.
std::vector<std::string> cue_texts(const char* source) {
    std::vector<std::string> out;
    std::ifstream in(std::string(VUR_SUBTITLE_SOURCES) + "/" + source);
    std::string l;
    bool text = false;
    while (std::getline(in, l)) {
        if (l.find("-->") != std::string::npos) {
            text = true;
        } else if (l.empty()) {
            text = false;
        } else if (text) {
            out.push_back(l);
        }
    }
    return out;
}

struct Run {
    std::vector<std::string> texts;
    vurtest::LogLines* log;
};

class SubtitleCharsets : public ::testing::Test {
protected:
    void TearDown() override {
        if (mp_) {
            libvlc_media_player_stop(mp_);
            libvlc_media_player_release(mp_);
        }
        if (inst_) libvlc_release(inst_);
        unlink(rec_.c_str());
    }
    // Plays the clip with `sub` until `want` texts were recorded (or a bound).
    std::vector<std::string> play(const char* sub, size_t want, const char* encoding = "CP1252",
                                  std::chrono::milliseconds bound = 6000ms) {
        const std::string enc = std::string("--subsdec-encoding=") + encoding;
        inst_ = vurtest::new_instance({enc.c_str(), "-vv"});
        libvlc_log_set(inst_, vurtest::LogLines::cb, &log_);
        mp_ = libvlc_media_player_new(inst_);
        var_Create(mp_, "textrec-file", VLC_VAR_STRING);
        var_SetString(mp_, "textrec-file", rec_.c_str());
        libvlc_media_t* m = libvlc_media_new_path(inst_, media("black640.mp4").c_str());
        libvlc_media_add_option(m, (":sub-file=" + media(sub)).c_str());
        libvlc_media_player_set_media(mp_, m);
        libvlc_media_release(m);
        EXPECT_EQ(libvlc_media_player_play(mp_), 0);
        const auto end = std::chrono::steady_clock::now() + bound;
        while (read_lines(rec_).size() < want && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return read_lines(rec_);
    }

    std::string rec_ = "/tmp/vur-textrec-" + std::to_string(getpid()) + ".txt";
    libvlc_instance_t* inst_ = nullptr;
    libvlc_media_player_t* mp_ = nullptr;
    vurtest::LogLines log_;
};

struct Row {
    const char* file;
    const char* source;
    const char* detected;  // nullptr: no detection line
};

class CharsetRow : public SubtitleCharsets, public ::testing::WithParamInterface<Row> {};

TEST_P(CharsetRow, ReachesTheDecoderAsTheExactUtf8Text) {
    const Row& r = GetParam();
    const auto want = cue_texts(r.source);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(play(r.file, want.size()), want);
    if (r.detected != nullptr) {
        EXPECT_EQ(log_.count(std::string("Detected charset: ") + r.detected), 1u);
        EXPECT_GE(log_.count("trying demuxer-specified character encoding: UTF-8"), 1u);
    } else {
        EXPECT_EQ(log_.count("Detected charset:"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CharsetRow,
                         ::testing::Values(Row{"film.gb18030.srt", "zh.srt", "GB18030"},
                                           Row{"film.cp1252.srt", "fr1252.srt", "WINDOWS-1252"},
                                           Row{"film.latin1.srt", "fr.srt", "ISO-8859-1"},
                                           Row{"film.sjis.srt", "ja.srt", "SHIFT_JIS"},
                                           Row{"film.big5.srt", "zhtw.srt", "BIG5"},
                                           Row{"film.euckr.srt", "ko.srt", "UHC"},
                                           Row{"film.cp1251.srt", "ru.srt", "WINDOWS-1251"},
                                           Row{"film.utf8.srt", "zh.srt", "UTF-8"},
                                           Row{"film.utf8bom.srt", "zh.srt", nullptr},
                                           Row{"film.utf16bom.srt", "zh.srt", nullptr}),
                         [](const auto& info) {
                             std::string n = info.param.file;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST_F(SubtitleCharsets, NothingRecognisedLeavesThePlayersEncoding) {
    // "hello 81 8D world": uchardet names nothing; the decoder applies
    // "--subsdec-encoding=GB18030".
    EXPECT_EQ(play("film.empty.srt", 1, "GB18030"), std::vector<std::string>{"hello 亶 world"});
    EXPECT_EQ(log_.count("Detected charset: "), 1u);
    EXPECT_EQ(log_.count("trying demuxer-specified character encoding"), 0u);
}

TEST_F(SubtitleCharsets, ASubtitleThatDoesNotConvertIsDroppedAlone) {
    const auto want = cue_texts("zh.srt");
    const auto got = play("film.badpair.srt", 3, "CP1252", 2500ms);
    EXPECT_EQ(got, want);
    EXPECT_GE(log_.count("failed to convert subtitle encoding"), 1u);
}

TEST_F(SubtitleCharsets, AFileOfTenBytesIsRefusedByTheWrapper) {
    EXPECT_TRUE(play("tiny.srt", 1, "CP1252", 1500ms).empty());
    EXPECT_EQ(log_.count("Detected charset:"), 0u);
    // The stock subtitle demuxer was not tried after the wrapper.
    EXPECT_EQ(log_.count("subtitle demux"), 0u);
}

TEST_F(SubtitleCharsets, TheLanguageComesFromTheFileNameOnly) {
    // Subtitle files are listed by their file name; the language the track
    // carries is logged when the ES is added.
    const struct {
        const char* file;
        const char* line;  // nullptr: no language
    } cases[] = {{"movie.en.srt", "detected language en of subtitle: "}, {"movie.2019.srt", nullptr}};
    for (const auto& c : cases) {
        play(c.file, 1);
        if (c.line != nullptr) {
            EXPECT_EQ(log_.count(c.line), 1u) << c.file;
        } else {
            EXPECT_EQ(log_.count("detected language"), 0u) << c.file;
        }
        TearDown();
        mp_ = nullptr;
        inst_ = nullptr;
        std::lock_guard<std::mutex> g(log_.m);
        log_.lines.clear();
    }
}

}  // namespace
