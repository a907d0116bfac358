// Sources that cannot be played, and sources that end early, through the
// player with real media: a source that plays nothing ends in the error state
// with a source error that says why, never in "ended"; a source cut short
// plays what it holds and then reports its early end; Theora in an .ogv file
// and video that is no profile 5 stream play in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TolvanPlayer/CTolvanPlayer.h"
#include "internal.h"
#include "player_test_support.h"

using namespace playertest;

namespace {

enum class Outcome {
    Fails,          // 4 "error", then 9 "error" with code -1; never 3
    PlaysAndEnds,   // pictures or sound, then 3 "ended"; no error
    PlaysEndsEarly  // pictures, then 9 "error" with code -1, then 3 "ended"
};

struct Row {
    const char* what;
    std::string path;
    bool p5 = false;       // profile 5 mode
    Outcome outcome;
    const char* msg = "";  // a part of the source error's text
};

// The number of pictures ffmpeg decodes from a clip, written beside it by
// the media script.
int ffmpeg_pictures(const std::string& clip) {
    std::ifstream in(clip + ".frames");
    int n = 0;
    in >> n;
    return n;
}

class UnplayableSources : public PlayerFixture {
protected:
    struct Result {
        std::vector<int> states;  // buffering, tracks and first render left out
        std::vector<Report> reports;
        CTolvanPlayerStats stats{};
        int code = 0;
        std::string msg;
    };

    // Opens, plays until the engine's input has ended (its stopped event
    // follows every end and every failure) and collects what the host saw.
    Result play(const Row& r) {
        EXPECT_EQ(player_->OpenLocal(r.path.c_str(), false, r.p5), 0);
        // After the open: it stops the previous media.
        recorder_.clear();
        EngineTap tap(media_player_of(*player_), {libvlc_MediaPlayerStopped});
        player_->Play();
        EXPECT_TRUE(tap.wait(libvlc_MediaPlayerStopped)) << "the input never ended";
        Result out;
        out.reports = recorder_.reports();
        out.states = states_without(out.reports, {PLAYER_STATE_BUFFERING, PLAYER_STATE_ESADDED,
                                                  PLAYER_STATE_FIRST_RENDER});
        EXPECT_TRUE(player_->GetStats(&out.stats));
        out.code = player_->GetSourceErrorCode();
        char* msg = player_->GetSourceErrorMsg();
        if (msg != nullptr) out.msg = msg;
        free(msg);
        return out;
    }
};

TEST_F(UnplayableSources, EndInTheErrorStateOrPlayWhatTheyHold) {
    const Row rows[] = {
        {"WAV with 0 channels", media_path("bad-channels-0.wav"), false, Outcome::Fails,
         "nothing could be decoded"},
        {"WAV with 255 channels", media_path("bad-channels-255.wav"), false, Outcome::Fails,
         "nothing could be decoded"},
        {"WAV with 0 bits per sample", media_path("bad-bits-0.wav"), false, Outcome::Fails,
         "nothing could be decoded"},
        {"MKV cut right after its headers", media_path("headers-only.mkv"), false, Outcome::Fails,
         "no media data after the headers"},
        {"a folder", media_path("a-folder"), false, Outcome::Fails, "folder"},
        // A relative path: the current folder.
        {"an empty local path", "", false, Outcome::Fails, "folder"},
        {"MP4 cut 4 s before its length", media_path("cut-half-8s.mp4"), false, Outcome::PlaysEndsEarly,
         "the source ends at"},
        {"MP4 cut 1.5 s before its length", media_path("cut-half-3s.mp4"), false, Outcome::PlaysAndEnds},
        {"Theora and Vorbis in .ogv", media_path("theora.ogv"), false, Outcome::PlaysAndEnds},
        {"AV1 in profile 5 mode", media_path("av1.mp4"), true, Outcome::PlaysAndEnds},
        {"1x1 H.264 in profile 5 mode", media_path("one-pixel.mp4"), true, Outcome::PlaysAndEnds},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Result got = play(r);
        const std::vector<int>& s = got.states;
        // Every row is checked, whatever the rows before it showed.
        if (s.empty()) {
            ADD_FAILURE() << "no state";
            continue;
        }
        EXPECT_EQ(s.front(), PLAYER_STATE_OPENING);
        switch (r.outcome) {
        case Outcome::Fails: {
            EXPECT_EQ(std::count(s.begin(), s.end(), PLAYER_STATE_ENDED), 0) << "never \"ended\"";
            auto error = std::find(s.begin(), s.end(), PLAYER_STATE_ERROR);
            if (error == s.end() || error + 1 == s.end()) {
                ADD_FAILURE() << "no error state followed by a source error";
            } else {
                EXPECT_EQ(*(error + 1), PLAYER_STATE_SOURCE_ERROR);
            }
            EXPECT_EQ(s.back(), PLAYER_STATE_SOURCE_ERROR) << "the source error is the last word";
            EXPECT_EQ(got.code, -1);
            EXPECT_NE(got.msg.find(r.msg), std::string::npos) << got.msg;
            EXPECT_EQ(got.stats.i_displayed_pictures, 0);
            break;
        }
        case Outcome::PlaysEndsEarly:
        case Outcome::PlaysAndEnds: {
            const bool early = r.outcome == Outcome::PlaysEndsEarly;
            EXPECT_EQ(std::count(s.begin(), s.end(), PLAYER_STATE_ERROR), 0);
            EXPECT_EQ(s.back(), PLAYER_STATE_ENDED);
            EXPECT_EQ(std::count(s.begin(), s.end(), PLAYER_STATE_SOURCE_ERROR), early ? 1 : 0);
            if (early) {
                EXPECT_EQ(s[s.size() - 2], PLAYER_STATE_SOURCE_ERROR);
                EXPECT_EQ(got.code, -1);
                EXPECT_NE(got.msg.find(r.msg), std::string::npos) << got.msg;
            }
            // Pictures were shown; the decoder saw about every picture the
            // file holds (the display may drop late ones on a loaded machine).
            EXPECT_GT(got.stats.i_displayed_pictures, 0);
            const int pictures = ffmpeg_pictures(r.path);
            if (pictures > 0) {
                EXPECT_GE(got.stats.i_decoded_video, pictures * 9 / 10) << pictures;
            }
            break;
        }
        }
    }
}

}  // namespace
