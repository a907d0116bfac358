// Configuration by type, the video getters, snapshots and added files,
// during real playback with a headless video output.
#include "internal.h"  // the layer's instance record

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "TolvanPlayer/CTolvanPlayer.h"
#include "player_internal.h"
#include "player_test_support.h"

using namespace playertest;

namespace {

// The engine's log lines of one instance: the layer logs each display setter.
class EngineLog {
public:
    // The engine keeps the address of this object as its log user data, so the object must not
    // move or be copied while the callback is installed.
    explicit EngineLog(libvlc_instance_t* inst) : inst_(inst) { libvlc_log_set(inst_, &EngineLog::cb, this); }
    // libvlc_log_unset waits for a callback that is still running, so none can reach the mutex or
    // the lines once the members are destroyed.
    ~EngineLog() { libvlc_log_unset(inst_); }
    // Counts lines, not occurrences: a line that holds the needle twice adds one. The match is by
    // substring, so a longer needle that includes the value narrows the count.
    int count(const std::string& needle) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
        return n;
    }

private:
    // Runs on whichever thread logs. The text is formatted before the lock is taken, which keeps
    // the locked part down to storing the line.
    static void cb(void* data, int, const libvlc_log_t*, const char* fmt, va_list ap) {
        auto* self = static_cast<EngineLog*>(data);
        char* text = nullptr;
        // After a failed vasprintf the pointer has no defined value, so the line is dropped
        // without a free.
        if (vasprintf(&text, fmt, ap) < 0) return;
        std::lock_guard<std::mutex> g(self->m_);
        // Builds a std::string copy, which is why the malloc'ed text can be freed right after.
        self->lines_.emplace_back(text);
        free(text);
    }
    libvlc_instance_t* inst_;
    std::mutex m_;
    std::vector<std::string> lines_;
};

// Adds to the fixture a tap on engine events, which play() creates and the teardown removes. Tests
// that do not call play() run with an empty tap_.
class ConfigTest : public PlayerFixture {
protected:
    // The order matters: playback stops first, then the tap goes while the media player it was
    // built on still exists, and the player goes last.
    void TearDown() override {
        if (player_) player_->Stop();
        tap_.reset();
        player_.reset();
    }
    // Opens and plays until the video output exists and knows its size.
    void play(const std::string& clip) {
        // A failed ASSERT in this helper returns from play() only; the calling test carries on
        // with its next line.
        ASSERT_EQ(player_->OpenLocal(media_path(clip).c_str(), false, false), 0);
        // Created before Play, so that a video output event raised early in playback is not
        // missed.
        tap_ = std::make_unique<EngineTap>(media_player_of(*player_), std::vector<int>{libvlc_MediaPlayerVout});
        player_->Play();
        ASSERT_TRUE(recorder_.wait_for_state(PLAYER_STATE_PLAYING));
        ASSERT_TRUE(tap_->wait_vout());
    }
    std::string get(int type, int size = 256) {
        // The 'x' filling makes the check of the last byte meaningful: a getter that left the end
        // of the buffer untouched would leave an 'x' there. The size must be at least 1, because
        // back() needs an element.
        std::vector<char> buffer(static_cast<size_t>(size), 'x');
        EXPECT_EQ(player_->GetConfig(type, buffer.data(), size), 0);
        EXPECT_EQ(buffer.back(), 0);  // zero-filled, and the text cut before the end
        return std::string(buffer.data());
    }

    std::unique_ptr<EngineTap> tap_;
};

TEST_F(ConfigTest, AspectRatioBeforeTheVideoSizeIsKnownGivesNothing) {
    // No media yet, then a media whose size can never be known (parsing a
    // real clip would make it known before playback).
    for (const char* path : {static_cast<const char*>(nullptr), "/no/such/clip.mp4"}) {
        SCOPED_TRACE(path != nullptr ? path : "no media");
        if (path != nullptr) {
            ASSERT_EQ(player_->OpenLocal(path, false, false), 0);
        }
        // get() also expects a result of 0, so an unknown ratio is a success with an empty text,
        // while the unknown width and height are reported as -1.
        EXPECT_EQ(get(PLAYER_CONFIG_ASPECT_RATIO), "");
        EXPECT_EQ(player_->GetVideoWidth(), -1);
        EXPECT_EQ(player_->GetVideoHeight(), -1);
    }
}

TEST_F(ConfigTest, AspectRatioAndFillMode) {
    play("clip25.mp4");
    struct Step {
        const char* set;
        const char* expected;  // get 203 afterwards
    };
    // The steps build on each other, since each runs on the ratio the previous one left. The
    // second row therefore still reads 4:3, and the last row shows that null returns to the
    // default 999:1 rather than keeping 16:9.
    const Step steps[] = {
        {"4:3", "4:3"},
        {"full-16:9", "4:3"},  // fill mode only; the ratio stays
        {"999:1", "999:1"},    // the default ratio; the size is known
        {"16:9", "16:9"},
        {nullptr, "999:1"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.set != nullptr ? s.set : "NULL");
        EXPECT_EQ(player_->SetConfig(PLAYER_CONFIG_ASPECT_RATIO, s.set), 0);
        EXPECT_EQ(get(PLAYER_CONFIG_ASPECT_RATIO), s.expected);
    }
    // Only the return code is checked for the fill modes; nothing here reads the mode back.
    EXPECT_EQ(player_->SetVideoFillMode(2), 0);
    EXPECT_EQ(player_->SetVideoFillMode(0), 0);
}

TEST_F(ConfigTest, PictureValuesGoToTheDisplayAndReadTheAdjustFilter) {
    play("clip25.mp4");
    // Created after play(), so lines logged while playback starts are not collected. It is a local
    // of the test body and so is unset before TearDown destroys the player and its instance.
    EngineLog log(CTolvanPlayerAccess::instance(player_.get()));
    struct Case {
        int type;
        const char* value;
        int result;
        const char* engineLine;  // nullptr: the engine is not called
    };
    // Three outcomes are told apart: a finite value reaches the engine, a null value gives -1, and
    // a non-finite value or the hue gives 0 without an engine call.
    const Case cases[] = {
        {PLAYER_CONFIG_BRIGHTNESS, "1.5", 0, "libvlc_video_set_display_brightness value:1.500000"},
        {PLAYER_CONFIG_CONTRAST, "0.5", 0, "libvlc_video_set_display_contrast value:0.500000"},
        {PLAYER_CONFIG_SATURATION, "2", 0, "libvlc_video_set_display_saturation value:2.000000"},
        {PLAYER_CONFIG_BRIGHTNESS, nullptr, -1, nullptr},
        {PLAYER_CONFIG_CONTRAST, nullptr, -1, nullptr},
        {PLAYER_CONFIG_BRIGHTNESS, "nan", 0, nullptr},
        {PLAYER_CONFIG_SATURATION, "inf", 0, nullptr},
        {PLAYER_CONFIG_HUE, "90", 0, nullptr},
    };
    // The counts are summed over these three setters, so a value sent to the wrong one of them
    // shows up as well.
    const char* setters[] = {"libvlc_video_set_display_brightness", "libvlc_video_set_display_contrast",
                             "libvlc_video_set_display_saturation"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + (c.value != nullptr ? c.value : "NULL"));
        int before = 0;
        for (const char* s : setters) before += log.count(s);
        EXPECT_EQ(player_->SetConfig(c.type, c.value), c.result);
        int after = 0;
        for (const char* s : setters) after += log.count(s);
        if (c.engineLine != nullptr) {
            // The log is not cleared between cases, so this count covers the whole test. It holds
            // because no two rows expect the same setter with the same value.
            EXPECT_EQ(log.count(c.engineLine), 1);
        } else {
            EXPECT_EQ(after, before);
        }
    }
    // A get reads the picture-adjust settings, which setting does not change.
    EXPECT_EQ(get(PLAYER_CONFIG_BRIGHTNESS), "1.000000");
    // Still 1.0 although 0.5 was set above: the getter and the setter work on different engine
    // settings, so a set value cannot be read back here.
    EXPECT_EQ(get(PLAYER_CONFIG_CONTRAST), "1.000000");
    EXPECT_EQ(get(PLAYER_CONFIG_SATURATION), "1.000000");
    EXPECT_EQ(get(PLAYER_CONFIG_HUE), "0.000000");
}

TEST_F(ConfigTest, SubtitleDelayAndSelection) {
    play("clip25.mp4");
    EXPECT_EQ(player_->SetConfig(PLAYER_CONFIG_SPU_DELAY, "-500000"), 0);
    EXPECT_EQ(get(PLAYER_CONFIG_SPU_DELAY), "-500000");
    // A null value is refused and leaves the stored delay alone, which the next read confirms.
    EXPECT_EQ(player_->SetConfig(PLAYER_CONFIG_SPU_DELAY, nullptr), -1);
    EXPECT_EQ(get(PLAYER_CONFIG_SPU_DELAY), "-500000");

    EXPECT_EQ(get(PLAYER_CONFIG_SPU_TRACK), "-1");  // subtitles off
    // An id that matches no track is still accepted with 0. Only reading the selection back shows
    // that nothing was selected.
    EXPECT_EQ(player_->SetConfig(PLAYER_CONFIG_SPU_TRACK, "4242"), 0);
    EXPECT_EQ(get(PLAYER_CONFIG_SPU_TRACK), "-1");
    EXPECT_EQ(player_->SetConfig(PLAYER_CONFIG_SPU_TRACK, nullptr), -1);
    EXPECT_EQ(player_->SetConfig(PLAYER_CONFIG_AUDIO_TRACK, nullptr), -1);
}

TEST_F(ConfigTest, TrackNameListIsCutBeforeAnEntryThatDoesNotFit) {
    play("twoaudio.mp4");
    // The large buffer takes the whole list, and this text is the reference for the shorter reads
    // below.
    const std::string all = get(PLAYER_CONFIG_AUDIO_TRACK_NAMES, 32768);
    const auto first = all.find(';');
    ASSERT_NE(first, std::string::npos) << all;
    // Makes sure there is text after the first separator; with a single entry the cuts below would
    // test nothing.
    ASSERT_GT(all.size(), first + 1) << "one name only: " << all;
    const std::string firstEntry = all.substr(0, first + 1);
    // Fits the first name, its ";" and the zero.
    EXPECT_EQ(get(PLAYER_CONFIG_AUDIO_TRACK_NAMES, static_cast<int>(firstEntry.size()) + 1), firstEntry);
    // One byte short of the second entry.
    const auto second = all.find(';', first + 1);
    ASSERT_NE(second, std::string::npos);
    // With "ab;cd;" as the list, second is 5 and both entries need six characters plus the zero. A
    // size of second + 1 = 6 is one short and gives "ab;", while second + 2 = 7 gives the whole
    // text.
    EXPECT_EQ(get(PLAYER_CONFIG_AUDIO_TRACK_NAMES, static_cast<int>(second + 1)), firstEntry);
    EXPECT_EQ(get(PLAYER_CONFIG_AUDIO_TRACK_NAMES, static_cast<int>(second + 2)), all.substr(0, second + 1));
    // A buffer of one byte has room for the terminating zero alone, and the call still succeeds.
    EXPECT_EQ(get(PLAYER_CONFIG_AUDIO_TRACK_NAMES, 1), "");

    // Ids: one per name.
    const std::string ids = get(PLAYER_CONFIG_AUDIO_TRACK_IDS);
    // Entries end with ";", so equal separator counts mean equal numbers of entries. This relies
    // on track names that contain no ";" themselves.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ';'), std::count(all.begin(), all.end(), ';'));
}

TEST_F(ConfigTest, UnsupportedTypesArePrintedAndRefused) {
    struct Case {
        bool set;
        int type;
    };
    // The track lists appear as set rows only: they can be read, as other tests do, but not
    // written. Type 999 is refused in both directions.
    const Case cases[] = {{false, 999}, {true, 999}, {true, PLAYER_CONFIG_AUDIO_TRACK_IDS},
                          {true, PLAYER_CONFIG_AUDIO_TRACK_NAMES}, {true, PLAYER_CONFIG_SPU_TRACK_IDS},
                          {true, PLAYER_CONFIG_SPU_TRACK_NAMES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        char buffer[8];
        // googletest allows one stdout capture at a time, so nothing between this call and
        // GetCapturedStdout may leave the loop body.
        testing::internal::CaptureStdout();
        const int result = c.set ? player_->SetConfig(c.type, "1") : player_->GetConfig(c.type, buffer, sizeof buffer);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, -1);
        // An exact comparison: the one line with the type number must be all that was printed.
        EXPECT_EQ(out, "do not support type:" + std::to_string(c.type) + ".\n");
    }
    // The type is a readable one, so the refusal comes from the null buffer, even though the size
    // given is positive.
    EXPECT_EQ(player_->GetConfig(PLAYER_CONFIG_SPU_DELAY, nullptr, 16), -1);
}

TEST_F(ConfigTest, FrameRateSizeAndCodecs) {
    play("clip2997.mp4");
    EXPECT_EQ(player_->GetVideoFrameRate(), 29);
    EXPECT_EQ(player_->GetVideoWidth(), 320);
    EXPECT_EQ(player_->GetVideoHeight(), 240);
    // The four letters are packed with the first in the lowest byte: 'h' is 0x68, '2' 0x32, '6'
    // 0x36 and '4' 0x34, which gives 0x34363268.
    EXPECT_EQ(player_->GetVideoCodecType(), 0x34363268u);  // 'h264'
    EXPECT_EQ(player_->GetAudioCodecType(), 0x6134706du);  // 'mp4a'
}

TEST_F(ConfigTest, SnapshotDuringPlayback) {
    play("clip25.mp4");
    TempDir dir;
    const std::string path = dir.file("snap.png");
    // A null path fails at any time, so this needs no retry, unlike the real snapshot below.
    EXPECT_EQ(player_->TakeSnapshot(nullptr, 160, 0), -1);
    // The engine replaces its video output while the first pictures settle
    // (each time with a Vout event); between two outputs there is nothing to
    // take a snapshot of. Try again after each such event.
    int result = -1;
    for (int attempt = 0; attempt < 10 && result != 0; ++attempt) {
        // Taken before the attempt, so that an output event arriving while the snapshot fails
        // counts towards the vouts + 1 awaited below. Counting afterwards could wait for an event
        // that has already passed.
        const int vouts = tap_->count(libvlc_MediaPlayerVout);
        result = player_->TakeSnapshot(path.c_str(), 160, 0);
        // When no further output event comes, the loop ends with result still non-zero and the
        // ASSERT below fails the test.
        if (result != 0 && !tap_->wait(libvlc_MediaPlayerVout, vouts + 1)) break;
    }
    ASSERT_EQ(result, 0);
    std::ifstream in(path, std::ios::binary);
    // The first 24 bytes of a PNG hold the 8-byte signature, the length and name of the first
    // chunk (4 bytes each), then width and height as 4 bytes each.
    unsigned char header[24] = {};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(header), sizeof header));
    EXPECT_EQ(std::memcmp(header, "\x89PNG\r\n\x1a\n", 8), 0);
    // PNG numbers are big-endian and the width starts at byte 16, so 160 is stored as 00 00 00 A0.
    const unsigned width = (header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19];
    EXPECT_EQ(width, 160u);
}

TEST_F(ConfigTest, AddedSubtitleFileIsReportedAsATrack) {
    play("clip25.mp4");
    EXPECT_EQ(player_->AddPlaybackSlave(nullptr, 0, true), -1);
    const std::string uri = "file://" + media_path("extra-subtitles.srt");
    ASSERT_EQ(player_->AddPlaybackSlave(uri.c_str(), 0, true), 0);
    // The 0 returned above does not yet mean that the track exists. It is announced later by an
    // ESADDED report, whose arg1 is the engine's track type: 0 audio, 1 video, 2 text.
    ASSERT_TRUE(recorder_.wait([](const std::vector<Report>& r) {
        for (const auto& x : r)
            if (x.state == PLAYER_STATE_ESADDED && x.event.arg1 == 2) return true;
        return false;
    }));
}

// ------------------------------------ track ids, subtitle names, source errors

TEST_F(ConfigTest, TrackEventsCarryStableIds) {
    play("clip25.mp4");
    // Returns the id of the first reported track of the given type.
    auto id_of = [&](int type) {
        for (const auto& x : recorder_.reports())
            if (x.state == PLAYER_STATE_ESADDED && x.event.arg1 == type) return x.event.arg2;
        // Stands for "no such report" and differs from -1, which the track settings use for "off".
        // The explicit int64_t keeps the two return types of the lambda the same.
        return int64_t{-2};
    };
    EXPECT_EQ(id_of(1), 0x1011);
    EXPECT_EQ(id_of(0), 0x1100);
    const std::string uri = "file://" + media_path("extra-subtitles.srt");
    ASSERT_EQ(player_->AddPlaybackSlave(uri.c_str(), 0, true), 0);
    ASSERT_TRUE(recorder_.wait([](const std::vector<Report>& r) {
        for (const auto& x : r)
            if (x.state == PLAYER_STATE_ESADDED && x.event.arg1 == 2) return true;
        return false;
    }));
    // Read only after the wait above; before the report arrives id_of would return -2.
    EXPECT_EQ(id_of(2), 0x1500);
}

TEST_F(ConfigTest, AudioTracksAreListedAndSelectedByStableId) {
    play("twoaudio.mp4");
    // The list holds decimal numbers: 4352 is 0x1100 and 4353 is 0x1101. The leading -1 is the
    // entry for no audio track.
    EXPECT_EQ(get(PLAYER_CONFIG_AUDIO_TRACK_IDS), "-1;4352;4353;");
    EXPECT_EQ(player_->SetConfig(PLAYER_CONFIG_AUDIO_TRACK, "4353"), 0);
    EXPECT_EQ(get(PLAYER_CONFIG_AUDIO_TRACK), "4353");
}

TEST_F(ConfigTest, AddedSubtitleIsListedAsJsonAndRemoved) {
    play("clip25.mp4");
    const std::string uri = "file://" + media_path("extra-subtitles.srt");
    ASSERT_EQ(player_->AddPlaybackSlave(uri.c_str(), 0, true), 0);
    ASSERT_TRUE(recorder_.wait([](const std::vector<Report>& r) {
        for (const auto& x : r)
            if (x.state == PLAYER_STATE_ESADDED && x.event.arg1 == 2) return true;
        return false;
    }));
    const std::string names = get(PLAYER_CONFIG_SPU_TRACK_NAMES, 32768);
    EXPECT_NE(names.find("\"subtitle_type\":\"1\""), std::string::npos) << names;
    // The id is passed as a number here, whereas the list below prints it in decimal: 0x1500 is
    // 5376.
    EXPECT_EQ(player_->DelPlaybackSlave(0, 0x1500), 0);
    EXPECT_EQ(get(PLAYER_CONFIG_SPU_TRACK_IDS).find("5376"), std::string::npos);
    // Removing the subtitle leaves no subtitle track selected.
    EXPECT_EQ(get(PLAYER_CONFIG_SPU_TRACK), "-1");
}

// A source that fails to open after writing its error: the test access
// "errsrc" reads its behaviour from the engine arguments.
TEST(PlayerSourceError, FailedOpenReportsTheSourceErrorAsState9) {
    // Must come before make_player, because the engine looks for its plugins while an instance is
    // being created.
    setenv("VLC_PLUGIN_PATH", TOLVAN_TEST_PLUGIN_DIR, 1);
    auto player = make_player({"--errsrc-flag", "--errsrc-code=404", "--errsrc-msg=Not Found", "--errsrc-fail-open"});
    ASSERT_NE(media_player_of(*player), nullptr);
    Recorder recorder;
    recorder.attach(*player);
    const std::string location = "errsrc://" + media_path("clip25.mp4");
    ASSERT_EQ(player->OpenRemote(location.c_str(), false, false), 0);
    player->Play();
    ASSERT_TRUE(recorder.wait_for_state(PLAYER_STATE_SOURCE_ERROR));

    EXPECT_EQ(player->GetSourceErrorCode(), 404);
    // The returned text belongs to the caller and is released with free().
    char* msg = player->GetSourceErrorMsg();
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg, "Not Found");
    free(msg);
    int errors = 0;
    for (const auto& r : recorder.reports()) {
        if (r.state != PLAYER_STATE_SOURCE_ERROR) continue;
        ++errors;
        EXPECT_EQ(r.name, "error");
        EXPECT_EQ(r.event.arg1, 404);
        EXPECT_EQ(r.msg, "Not Found");
    }
    // The host gets the failure once, not once for the source and again for the failed open.
    EXPECT_EQ(errors, 1);
    // The source error is the last state the host sees.
    const auto reports = recorder.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, PLAYER_STATE_SOURCE_ERROR);
    player->Stop();
    // The variable belongs to the whole process, so it is removed before other tests create their
    // players.
    unsetenv("VLC_PLUGIN_PATH");
}

}  // namespace
