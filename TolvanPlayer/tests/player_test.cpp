// The player with real media: construction, states of playback, transport.
#include "internal.h"  // the layer's instance record and the engine core's variables

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "TolvanPlayer/CTolvanPlayer.h"
#include "platform/views.h"
#include "player_internal.h"
#include "player_test_support.h"

using namespace playertest;

namespace {

// The tests below rely on this clip lasting about 3000 ms and having one audio and one video
// track.
const std::string kClip = media_path("clip25.mp4");

// For an added elementary stream arg1 is the engine's track type: 0 audio, 1 video.
bool is_es(const Report& r, int trackType) { return r.state == PLAYER_STATE_ESADDED && r.event.arg1 == trackType; }

TEST(PlayerConstructionTest, AddonArgumentsSplitBetweenEngineAndLogSink) {
    // Declared before the player and so destroyed after it: the folder outlasts the log sink that
    // writes into it.
    TempDir dir;
    const std::string logfile = "--logfile=" + dir.path() + "/MeridPlayer.log";
    const char* args[] = {"--file-logging", logfile.c_str(), "--log-verbose=3", "--subsdec-encoding=CP1252"};
    CTolvanPlayer player(4, args);
    libvlc_instance_t* inst = CTolvanPlayerAccess::instance(&player);
    ASSERT_NE(inst, nullptr);
    // Returns an allocated string that the caller has to free.
    char* encoding = var_InheritString(inst->p_libvlc_int, "subsdec-encoding");
    ASSERT_NE(encoding, nullptr);
    EXPECT_STREQ(encoding, "CP1252");
    free(encoding);
    // The logging switches went to the log sink only, not to the engine.
    EXPECT_FALSE(var_InheritBool(inst->p_libvlc_int, "file-logging"));
    // With the default audio outputs the volume set by the constructor reads back.
    EXPECT_EQ(player.GetVolume(), 50);

    // The sink is installed on its queue shortly after construction; the
    // layer logs a debug line for each Dolby Vision mode change.
    libvlc_media_player_t* mp = media_player_of(player);
    ASSERT_NE(mp, nullptr);
    const std::string path = dir.path() + "/MeridPlayer.log";
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool written = false;
    while (!written && std::chrono::steady_clock::now() < deadline) {
        // Sent again on each pass, because a message emitted before the sink is installed is lost.
        // The file is also reopened each time and read from its start.
        libvlc_media_player_set_dolby_p5_mode(mp, false);
        // Other engine messages (audio output warnings, say) may come first.
        std::ifstream in(path);
        std::string line;
        while (!written && std::getline(in, line))
            written = line.find("[DBG]") != std::string::npos &&
                      line.find("libvlc_media_player_set_dolby_p5_mode") != std::string::npos;
        if (!written) std::this_thread::yield();
    }
    EXPECT_TRUE(written);
}

// The engine refuses an unknown option and gives no instance. The player object still exists, and
// its methods must cope with that. Their results differ: -2 from OpenLocal, -1 from OpenRemote and
// most getters, 0 from Play, Pause, Stop and GetDuration.
TEST(PlayerConstructionTest, RefusedEngineArgumentLeavesAPlayerWithoutMediaPlayer) {
    const char* args[] = {"--no-such-option"};
    CTolvanPlayer player(1, args);
    EXPECT_EQ(CTolvanPlayerAccess::instance(&player), nullptr);
    EXPECT_EQ(media_player_of(player), nullptr);
    EXPECT_EQ(player.OpenLocal(kClip.c_str(), false, false), -2);
    EXPECT_EQ(player.OpenRemote("http://127.0.0.1:9/x.mp4", false, false), -1);
    EXPECT_EQ(player.Play(), 0);
    EXPECT_EQ(player.Pause(), 0);
    EXPECT_EQ(player.Stop(), 0);
    EXPECT_EQ(player.GetTime(), -1);
    EXPECT_EQ(player.GetVolume(), -1);
    EXPECT_EQ(player.SetVolume(10), -1);
    EXPECT_EQ(player.GetPosition(), -1.0f);
    EXPECT_EQ(player.SetRate(2.0f), -1);
    EXPECT_EQ(player.GetDuration(), 0);
    EXPECT_EQ(player.GetVideoWidth(), -1);
    EXPECT_EQ(player.GetState(), PLAYER_STATE_NONE);
    EXPECT_EQ(player.SetHWND(nullptr), 0);
}

// Watches playback from two sides: recorder_ holds what the player reports to its callback, and
// tap_ sees the engine's own events. Together they show a stop that the engine made but the player
// kept to itself.
class PlaybackTest : public PlayerFixture {
protected:
    void TearDown() override {
        // The tap listens on the player's media player, so it goes first.
        tap_.reset();
        player_.reset();
    }
    void open(const std::string& path = kClip) {
        // A fatal failure here leaves only this helper; the calling test goes on.
        ASSERT_EQ(player_->OpenLocal(path.c_str(), false, false), 0);
        // Created at the first open and kept for later ones, so its counts run on through the
        // whole test.
        if (!tap_)
            tap_ = std::make_unique<EngineTap>(media_player_of(*player_),
                                               std::vector<int>{libvlc_MediaPlayerStopped, libvlc_MediaPlayerPlaying,
                                                                libvlc_MediaPlayerEndReached});
    }
    // `times` counts the playing reports since the recorder was last cleared. A second start
    // without a clear has to ask for 2, or the earlier report would satisfy the wait at once.
    void play_until_playing(int times = 1) {
        player_->Play();
        ASSERT_TRUE(recorder_.wait_for_state(PLAYER_STATE_PLAYING, times));
    }

    std::unique_ptr<EngineTap> tap_;
};

TEST_F(PlaybackTest, ClipPlaysToItsEnd) {
    CTolvanPlayerStats stats;
    // A recognisable fill shows that a refused GetStats leaves the struct alone; even clearing it
    // to zero would be noticed.
    std::memset(&stats, 0x5a, sizeof stats);
    CTolvanPlayerStats untouched = stats;
    EXPECT_FALSE(player_->GetStats(&stats));  // no media
    EXPECT_EQ(std::memcmp(&stats, &untouched, sizeof stats), 0);
    EXPECT_EQ(player_->GetTime(), 0);

    open();
    player_->Play();
    // The end is reported before the engine has stopped. Without the second wait, on the tap,
    // GetState could be read too early and not yet give the stopped state.
    ASSERT_TRUE(recorder_.wait_for_state(PLAYER_STATE_ENDED));
    ASSERT_TRUE(tap_->wait(libvlc_MediaPlayerStopped));  // the silent stop after the end

    const auto r = recorder_.reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front().state, PLAYER_STATE_OPENING);
    EXPECT_EQ(r.front().name, "opening");
    // Buffering and stream reports vary in number and place, so they are taken out before the
    // order of the others is compared.
    EXPECT_EQ(states_without(r, {PLAYER_STATE_BUFFERING, PLAYER_STATE_ESADDED}),
              (std::vector<int>{PLAYER_STATE_OPENING, PLAYER_STATE_PLAYING, PLAYER_STATE_ENDED}));
    int buffering = 0;
    for (const auto& x : r) {
        if (x.state == PLAYER_STATE_BUFFERING) {
            ++buffering;
            EXPECT_EQ(x.name, "buffering");
            // A report carries the engine's event number beside the player's own state: 259 is
            // buffering, with the fill level in argf1 as a percentage.
            EXPECT_EQ(x.event.type, 259);
            EXPECT_GE(x.event.argf1, 0.0f);
            EXPECT_LE(x.event.argf1, 100.0f);
        }
        if (x.state == PLAYER_STATE_ESADDED) {
            EXPECT_EQ(x.name, "esadded");
            EXPECT_EQ(x.event.type, 276);
            EXPECT_EQ(x.event.argf1, 0.0f);
            EXPECT_FALSE(x.hasMsg);
        }
        if (x.state == PLAYER_STATE_PLAYING) {
            EXPECT_EQ(x.name, "playing");
        }
        if (x.state == PLAYER_STATE_ENDED) {
            EXPECT_EQ(x.name, "ended");
        }
    }
    EXPECT_GE(buffering, 1);
    EXPECT_EQ(recorder_.count_if([](const Report& x) { return is_es(x, 1); }), 1);
    EXPECT_EQ(recorder_.count_if([](const Report& x) { return is_es(x, 0); }), 1);
    // Stored and reported state part here: GetState gives STOPPED although the callback never
    // received it.
    EXPECT_EQ(recorder_.count(PLAYER_STATE_STOPPED), 0);
    EXPECT_EQ(player_->GetState(), PLAYER_STATE_STOPPED);
    EXPECT_GT(player_->GetTime(), 0);
    EXPECT_NEAR(player_->GetDuration(), 3000, 50);
    ASSERT_TRUE(player_->GetStats(&stats));
    EXPECT_GT(stats.i_decoded_video, 0);
}

TEST_F(PlaybackTest, SecondOpenReplacesTheMediaSilently) {
    open();
    play_until_playing();
    open();  // stops the first media: stored, not reported
    EXPECT_EQ(player_->GetState(), PLAYER_STATE_STOPPED);
    // Opening sets the time back to 0, whereas after a natural end it stays above 0.
    EXPECT_EQ(player_->GetTime(), 0);
    // Drops the first playback's reports, so the counts below belong to the second one. A listener
    // attached again by the second open would make them 2.
    recorder_.clear();
    player_->Play();
    ASSERT_TRUE(recorder_.wait_for_state(PLAYER_STATE_ENDED));
    // Listeners attached once: every engine event reaches the callback once.
    EXPECT_EQ(recorder_.count_if([](const Report& x) { return is_es(x, 1); }), 1);
    EXPECT_EQ(recorder_.count_if([](const Report& x) { return is_es(x, 0); }), 1);
    EXPECT_EQ(recorder_.count(PLAYER_STATE_PLAYING), 1);
    EXPECT_EQ(recorder_.count(PLAYER_STATE_OPENING), 1);
    EXPECT_EQ(recorder_.count(PLAYER_STATE_STOPPED), 0);
}

TEST_F(PlaybackTest, StopReportsStoppedOnTheCallingThread) {
    open();
    play_until_playing();
    ASSERT_EQ(player_->Stop(), 0);
    // Reported before Stop returned, on this thread.
    const auto r = recorder_.reports();
    ASSERT_EQ(recorder_.count(PLAYER_STATE_STOPPED), 1);
    EXPECT_EQ(r.back().state, PLAYER_STATE_STOPPED);
    EXPECT_EQ(r.back().name, "stopped");
    // Stop calls the callback itself, on the caller's thread, so a callback must not wait for
    // something the caller of Stop holds.
    EXPECT_EQ(r.back().thread, std::this_thread::get_id());
    EXPECT_EQ(player_->GetState(), PLAYER_STATE_STOPPED);

    // Without an open in between the stop request stays: the stop after the
    // end is reported too.
    recorder_.clear();
    player_->Play();
    ASSERT_TRUE(recorder_.wait_for_state(PLAYER_STATE_STOPPED));
    // With the running states taken out, the end is followed by a reported stop; in
    // ClipPlaysToItsEnd, where Stop was never called, the same stop stays silent.
    const auto s = states_without(recorder_.reports(), {PLAYER_STATE_BUFFERING, PLAYER_STATE_ESADDED,
                                                       PLAYER_STATE_OPENING, PLAYER_STATE_PLAYING});
    EXPECT_EQ(s, (std::vector<int>{PLAYER_STATE_ENDED, PLAYER_STATE_STOPPED}));
}

TEST_F(PlaybackTest, SetPositionOneStopsSilentlyAndBelowOneSeeks) {
    open();
    play_until_playing();
    // Comparing the full size, and not just the stopped count, shows that SetPosition(1.0f) causes
    // no report of any kind.
    const size_t before = recorder_.size();
    ASSERT_EQ(player_->SetPosition(1.0f), 0);
    EXPECT_EQ(tap_->count(libvlc_MediaPlayerStopped), 1);  // the engine did stop
    EXPECT_EQ(recorder_.size(), before);
    EXPECT_EQ(player_->GetState(), PLAYER_STATE_STOPPED);

    // The recorder wasn't cleared, so the restart is the second playing report.
    play_until_playing(2);
    // 0.999 of about 3000 ms is close to 2997 ms: a real seek, after which the clip soon ends by
    // itself.
    ASSERT_EQ(player_->SetPosition(0.999f), 0);
    ASSERT_TRUE(recorder_.wait_for_state(PLAYER_STATE_ENDED));
    EXPECT_EQ(recorder_.count(PLAYER_STATE_STOPPED), 0);
}

TEST_F(PlaybackTest, PauseStoresPausedAtOnceAndSecondPauseResumes) {
    open();
    play_until_playing();
    ASSERT_EQ(player_->Pause(), 0);
    // Pause stores the state itself, so it can be read before the engine's own report, which is
    // awaited next.
    EXPECT_EQ(player_->GetState(), PLAYER_STATE_PAUSED);
    ASSERT_TRUE(recorder_.wait_for_state(PLAYER_STATE_PAUSED));

    const size_t before = recorder_.size();
    ASSERT_EQ(player_->Pause(), 0);  // resumes
    // The state is read before the reports are copied, and the order matters: if the later copy
    // holds no new playing report, none had been recorded when the state was read, so it must
    // still be PAUSED.
    const int stored = player_->GetState();
    const auto after = recorder_.reports();
    bool playingSince = false;
    for (size_t i = before; i < after.size(); ++i) playingSince |= after[i].state == PLAYER_STATE_PLAYING;
    // 6 stays until the engine reports playing again.
    if (!playingSince) {
        EXPECT_EQ(stored, PLAYER_STATE_PAUSED);
    }
    ASSERT_TRUE(recorder_.wait_for_state(PLAYER_STATE_PLAYING, 2));
    // Playing, or a buffering report after it: no longer the stored pause.
    EXPECT_NE(player_->GetState(), PLAYER_STATE_PAUSED);
    player_->Stop();
}

TEST_F(PlaybackTest, MissingPathReportsError) {
    // Opening a missing file succeeds; the error appears only once playback starts.
    open(media_path("no-such-clip.mp4"));
    player_->Play();
    ASSERT_TRUE(recorder_.wait_for_state(PLAYER_STATE_ERROR));
    const auto r = recorder_.reports();
    EXPECT_EQ(states_without(r, {PLAYER_STATE_BUFFERING}),
              (std::vector<int>{PLAYER_STATE_OPENING, PLAYER_STATE_ERROR}));
    EXPECT_EQ(r.back().name, "error");
    EXPECT_EQ(r.back().event.type, 266);
    EXPECT_EQ(player_->GetDuration(), 0);
    EXPECT_EQ(recorder_.count(PLAYER_STATE_STOPPED), 0);
}

TEST_F(PlaybackTest, AfterDestoryEveryCallGivesItsNeutralResult) {
    open();
    // Destory gives up the media player the tap is attached to, so the tap has to be gone before
    // it.
    tap_.reset();
    EXPECT_EQ(player_->Destory(), 0);
    EXPECT_EQ(player_->GetTime(), -1);
    EXPECT_EQ(player_->GetPosition(), -1.0f);
    EXPECT_EQ(player_->SetTime(1000), -1);
    EXPECT_EQ(player_->SetVolume(20), -1);
    EXPECT_EQ(player_->SetPosition(0.5f), -1);
    EXPECT_EQ(player_->GetVolume(), -1);
    EXPECT_EQ(player_->GetRate(), -1.0f);
    EXPECT_EQ(player_->SetConfig(PLAYER_CONFIG_SPU_DELAY, "100"), 0);
    char buffer[16];
    // Filled with a non-zero byte to show that GetConfig clears the whole buffer, all 16 bytes,
    // and not just the first one.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(player_->GetConfig(PLAYER_CONFIG_SPU_DELAY, buffer, sizeof buffer), 0);
    for (char c : buffer) EXPECT_EQ(c, 0);
    EXPECT_EQ(player_->TakeSnapshot("/tmp/x.png", 0, 0), -1);
    EXPECT_EQ(player_->AddPlaybackSlave("file:///x.srt", 0, true), -1);
    EXPECT_EQ(player_->DelPlaybackSlave(0, 1), -1);
    EXPECT_EQ(player_->SetSpuTextScale(1.0f), -1);
    EXPECT_EQ(player_->GetVideoFillMode(), -1);
    EXPECT_EQ(player_->Play(), 0);
    EXPECT_EQ(player_->OpenLocal(kClip.c_str(), false, false), -2);
    player_.reset();  // destruction afterwards is clean
}

TEST_F(PlaybackTest, SetHWNDHandsTheViewToTheEngine) {
    platform::ViewStub* view = platform::ViewStub::create({0, 0, 320, 240});
    EXPECT_EQ(player_->SetHWND(view), 0);
    EXPECT_EQ(libvlc_media_player_get_nsobject(media_player_of(*player_)), view);
    // The player lets go of the view before the test releases it, so the engine isn't left with a
    // pointer to a destroyed view.
    player_->SetHWND(nullptr);
    view->release();
}

TEST(CoreVersionTest, IsTheEnginePublishVersion) {
    EXPECT_STREQ(get_core_version(), libvlc_get_publish_version());
    // Two empty strings would pass the comparison above, so the version must also have some text.
    EXPECT_STRNE(get_core_version(), "");
}

}  // namespace
