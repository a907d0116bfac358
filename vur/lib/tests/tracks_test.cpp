// Track ids in real playback: the ids that events and track functions
// carry, a want set before the tracks exist, selection and lists by track
// id, removing an added subtitle file by its track id, and the lines that
// track changes and selections write to standard output.
#include "stdout_capture.h"
#include "test_support.h"

#include <vur/engine_ext.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vurtest::EventRecorder;
using vurtest::Recorded;

class Tracks : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst = vurtest::new_instance();
        ASSERT_NE(inst, nullptr);
        mp = libvlc_media_player_new(inst);
        ASSERT_NE(mp, nullptr);
    }
    void TearDown() override
    {
        libvlc_media_player_stop(mp);
        libvlc_media_player_release(mp);
        libvlc_media_release(md);
        libvlc_release(inst);
    }
    void set(const char *name, std::vector<const char *> options = {":no-sub-autodetect-file"})
    {
        libvlc_media_release(md);
        md = libvlc_media_new_path(inst, vurtest::media_path(name).c_str());
        for (const char *o : options)
            libvlc_media_add_option(md, o);
        libvlc_media_player_set_media(mp, md);
    }
    static std::vector<int64_t> ids(const std::vector<Recorded> &events, int type, int track_type)
    {
        std::vector<int64_t> out;
        for (const auto &e : events)
            if (e.type == type && e.i2 == track_type)
                out.push_back(e.i);
        return out;
    }
    static std::vector<int> list_ids(libvlc_track_description_t *list)
    {
        std::vector<int> out;
        for (auto *d = list; d != nullptr; d = d->p_next)
            out.push_back(d->i_id);
        libvlc_track_description_list_release(list);
        return out;
    }
    int item_slaves()
    {
        vlc_mutex_lock(&md->p_input_item->lock);
        int n = md->p_input_item->i_slaves;
        vlc_mutex_unlock(&md->p_input_item->lock);
        return n;
    }

    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;
    libvlc_media_t *md = nullptr;
};

TEST_F(Tracks, EventsCarryTrackIdsAndEachInputStartsAgain)
{
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        set("tracks.mkv");
        EventRecorder rec(libvlc_media_player_event_manager(mp),
                          {libvlc_MediaPlayerESAdded, libvlc_MediaPlayerESSelected, libvlc_MediaPlayerEndReached});
        libvlc_media_player_set_rate(mp, 4.f);
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        rec.wait_for(libvlc_MediaPlayerEndReached);
        auto events = rec.snapshot();
        EXPECT_EQ(ids(events, libvlc_MediaPlayerESAdded, libvlc_track_video), (std::vector<int64_t>{0x1011}));
        EXPECT_EQ(ids(events, libvlc_MediaPlayerESAdded, libvlc_track_audio),
                  (std::vector<int64_t>{0x1100, 0x1101}));
        EXPECT_EQ(ids(events, libvlc_MediaPlayerESAdded, libvlc_track_text), (std::vector<int64_t>{0x1800}));
        /* Nothing selected (-1) at first, then the stock preference: the
         * first audio track and the video. */
        EXPECT_EQ(ids(events, libvlc_MediaPlayerESSelected, libvlc_track_audio),
                  (std::vector<int64_t>{-1, 0x1100}));
        EXPECT_EQ(ids(events, libvlc_MediaPlayerESSelected, libvlc_track_video),
                  (std::vector<int64_t>{-1, 0x1011}));
        libvlc_media_player_stop(mp);
    }
}

/* Sets a want from the opening event, before the demuxer has added any ES. */
void want_second_audio(const libvlc_event_t *, void *data)
{
    auto *result = static_cast<std::pair<libvlc_media_player_t *, int> *>(data);
    result->second = libvlc_audio_set_track(result->first, 0x1101);
}

TEST_F(Tracks, AWantSetBeforeTheTracksExistSelectsTheSecondAudioTrack)
{
    set("tracks.mkv");
    std::pair<libvlc_media_player_t *, int> want{mp, -99};
    libvlc_event_manager_t *em = libvlc_media_player_event_manager(mp);
    libvlc_event_attach(em, libvlc_MediaPlayerOpening, want_second_audio, &want);
    EventRecorder rec(em, {libvlc_MediaPlayerESSelected, libvlc_MediaPlayerPlaying});
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    size_t at = rec.wait_for(libvlc_MediaPlayerPlaying);
    libvlc_event_detach(em, libvlc_MediaPlayerOpening, want_second_audio, &want);
    EXPECT_EQ(want.second, 0); /* unknown then: remembered, nothing changed */

    for (;;) {
        at = rec.wait_for(libvlc_MediaPlayerESSelected, at);
        Recorded e = rec.snapshot()[at++];
        if (e.i2 == libvlc_track_audio && e.i == 0x1101)
            break;
    }
    EXPECT_EQ(libvlc_audio_get_track(mp), 0x1101);
}

TEST_F(Tracks, SelectionListsAndSubtitleFilesByTrackId)
{
    set("tracks.mkv");
    EventRecorder rec(libvlc_media_player_event_manager(mp),
                      {libvlc_MediaPlayerPlaying, libvlc_MediaPlayerESAdded, libvlc_MediaPlayerESDeleted,
                       libvlc_MediaPlayerPaused});
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    rec.wait_for(libvlc_MediaPlayerPlaying);
    libvlc_media_player_set_pause(mp, 1);
    rec.wait_for(libvlc_MediaPlayerPaused);

    const std::string sub = "file://" + vurtest::media_path("sub1.srt");
    ASSERT_EQ(libvlc_media_player_add_slave(mp, libvlc_media_slave_type_subtitle, sub.c_str(), false), 0);
    /* The input handles its controls in order: once the resume queued
     * after the slave has been carried out, the slave's file is open and
     * listed in the item. */
    size_t at = rec.snapshot().size();
    libvlc_media_player_set_pause(mp, 0);
    at = rec.wait_for(libvlc_MediaPlayerPlaying, at);
    libvlc_media_player_set_pause(mp, 1);
    rec.wait_for(libvlc_MediaPlayerPaused, at);
    EXPECT_EQ(item_slaves(), 1);
    bool added = false;
    for (const auto &e : rec.snapshot())
        added |= e.type == libvlc_MediaPlayerESAdded && e.i == 0x1500 && e.i2 == libvlc_track_text;
    EXPECT_TRUE(added);

    /* Lists and current selections by track id; "Disable" is -1. */
    EXPECT_EQ(list_ids(libvlc_audio_get_track_description(mp)), (std::vector<int>{-1, 0x1100, 0x1101}));
    EXPECT_EQ(list_ids(libvlc_video_get_track_description(mp)), (std::vector<int>{-1, 0x1011}));
    EXPECT_EQ(list_ids(libvlc_video_get_spu_description(mp)), (std::vector<int>{-1, 0x1800, 0x1500}));
    EXPECT_EQ(libvlc_audio_get_track(mp), 0x1100);
    EXPECT_EQ(libvlc_video_get_spu_count(mp), 3);

    struct Row {
        int set;        /* track id given to set_spu */
        int result;     /* its result */
        int spu_after;  /* libvlc_video_get_spu afterwards */
    };
    const Row rows[] = {
        {0x1800, 0, 0x1800},
        {0x1500, 0, 0x1500},
        {-1, 0, -1},          /* switched off */
        {0x1899, 0, -1},      /* unknown: remembered, nothing changes */
        {0x1800, 0, 0x1800},
        {0x1777, 0, 0x1800},  /* unknown subtitle-file id */
    };
    /* A selection is a control that the input carries out on its own thread;
     * until then a control queued earlier may still write its own choice.
     * Resuming and pausing again is queued behind them: once paused again,
     * every earlier control has been carried out. */
    auto settle = [&] {
        size_t from = rec.snapshot().size();
        libvlc_media_player_set_pause(mp, 0);
        from = rec.wait_for(libvlc_MediaPlayerPlaying, from);
        libvlc_media_player_set_pause(mp, 1);
        rec.wait_for(libvlc_MediaPlayerPaused, from);
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.set);
        EXPECT_EQ(libvlc_video_set_spu(mp, r.set), r.result);
        settle();
        EXPECT_EQ(libvlc_video_get_spu(mp), r.spu_after);
    }
    EXPECT_EQ(libvlc_audio_set_track(mp, 0x1101), 0);
    settle();
    EXPECT_EQ(libvlc_audio_get_track(mp), 0x1101);
    EXPECT_EQ(libvlc_audio_set_track(mp, -1), 0);
    settle();
    EXPECT_EQ(libvlc_audio_get_track(mp), -1);

    /* The subtitle file's ES id is no track id: nothing is removed. */
    input_thread_t *in = vur_test_player_hold_input(mp);
    ASSERT_NE(in, nullptr);
    const int es_id = input_Get_ES_Id(in, 0x1500);
    vlc_object_release(in);
    ASSERT_NE(es_id, -1);
    ASSERT_NE(es_id, 0x1500);
    EXPECT_EQ(libvlc_media_player_remove_slave(mp, libvlc_media_slave_type_subtitle, es_id), 0);
    EXPECT_EQ(item_slaves(), 1);
    EXPECT_EQ(list_ids(libvlc_video_get_spu_description(mp)), (std::vector<int>{-1, 0x1800, 0x1500}));

    /* Its track id takes the slave out of the media item and the choice
     * out of the list. */
    size_t before = rec.count(libvlc_MediaPlayerESDeleted);
    EXPECT_EQ(libvlc_media_player_remove_slave(mp, libvlc_media_slave_type_subtitle, 0x1500), 0);
    EXPECT_EQ(item_slaves(), 0);
    EXPECT_EQ(list_ids(libvlc_video_get_spu_description(mp)), (std::vector<int>{-1, 0x1800}));
    auto events = rec.snapshot();
    ASSERT_EQ(rec.count(libvlc_MediaPlayerESDeleted), before + 1);
    EXPECT_EQ(events.back().type, libvlc_MediaPlayerESDeleted);
    EXPECT_EQ(events.back().i, 0x1500);
    EXPECT_EQ(events.back().i2, libvlc_track_text);

    /* Known, but its ES has no choice any more. */
    libvlc_clearerr();
    EXPECT_EQ(libvlc_video_set_spu(mp, 0x1500), -1);
    ASSERT_NE(libvlc_errmsg(), nullptr);
    EXPECT_STREQ(libvlc_errmsg(), "Track identifier not found");
}

TEST_F(Tracks, StandardOutputHasALinePerChoiceAndPerSelectionByEsId)
{
    vurtest::StdoutCapture out;
    set("tracks.mkv");
    EventRecorder rec(libvlc_media_player_event_manager(mp),
                      {libvlc_MediaPlayerPlaying, libvlc_MediaPlayerESAdded, libvlc_MediaPlayerESDeleted,
                       libvlc_MediaPlayerPaused});
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    rec.wait_for(libvlc_MediaPlayerPlaying);
    libvlc_media_player_set_pause(mp, 1);
    rec.wait_for(libvlc_MediaPlayerPaused);
    EXPECT_TRUE(out.lines_with("set es ==").empty()) << "the core's own choices are no selection by ES id";

    const std::string sub = "file://" + vurtest::media_path("sub1.srt");
    ASSERT_EQ(libvlc_media_player_add_slave(mp, libvlc_media_slave_type_subtitle, sub.c_str(), false), 0);
    for (size_t at = 0;; at++) {
        at = rec.wait_for(libvlc_MediaPlayerESAdded, at);
        const Recorded e = rec.snapshot()[at];
        if (e.i2 == libvlc_track_text && e.i == 0x1500)
            break;
    }

    /* The second audio track, then audio off: the core's control gets the
     * ES id, and minus the category (audio 2) for "off". */
    input_thread_t *in = vur_test_player_hold_input(mp);
    ASSERT_NE(in, nullptr);
    const int second = input_Get_ES_Id(in, 0x1101);
    vlc_object_release(in);
    ASSERT_GE(second, 0);
    ASSERT_EQ(libvlc_audio_set_track(mp, 0x1101), 0);
    ASSERT_EQ(libvlc_audio_get_track(mp), 0x1101);
    ASSERT_EQ(libvlc_audio_set_track(mp, -1), 0);
    /* An unknown id selects nothing and writes nothing. */
    ASSERT_EQ(libvlc_audio_set_track(mp, 0x1177), 0);

    const size_t deleted = rec.count(libvlc_MediaPlayerESDeleted);
    ASSERT_EQ(libvlc_media_player_remove_slave(mp, libvlc_media_slave_type_subtitle, 0x1500), 0);
    ASSERT_EQ(rec.count(libvlc_MediaPlayerESDeleted), deleted + 1);

    /* Paused: every line of an event has been written before it was sent,
     * and nothing else is under way. */
    std::vector<std::string> expected;
    for (const Recorded &e : rec.snapshot()) {
        if (e.type != libvlc_MediaPlayerESAdded && e.type != libvlc_MediaPlayerESDeleted)
            continue;
        if (e.i == -1) /* a cleared list (the input's start): no choice, no line */
            continue;
        expected.push_back("当前是es:" + std::to_string(e.i2) + ",index_id:" + std::to_string(e.i) + ".");
    }
    EXPECT_EQ(expected.size(), 6u) << "a video, two audio tracks, a subtitle, the file's subtitle added and removed";
    EXPECT_EQ(out.lines_with("当前是es"), expected);
    EXPECT_EQ(out.lines_with("当前是es:2,index_id:5376.").size(), 2u) << "the subtitle file, added and removed";
    EXPECT_EQ(out.lines_with("set es =="), (std::vector<std::string>{"******** set es == " + std::to_string(second) + ".",
                                                                     "******** set es == -2."}));
}

} // namespace
