// Adaptive streams over HTTP (testbed server, own network namespace): the
// all-tracks-loaded notification that follows a batch of track adds, and
// the track ids and the audio choice across a re-creation of the tracks.
//
// The main queue is pumped on the test's thread, which is the main thread:
// the notification is posted from there.
#include "test_support.h"

#include "track_registry/track_registry.h"

#include "platform/main_queue.h"
#include "platform/notifications.h"

#include <vur/engine_ext.h>

#include <testbed_http.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/* Bound of the waits below; a hang is a failure, not a slow pass. */
constexpr auto kWait = 60s;

/* The engine events the tests look at, with the time they were raised. */
struct TimedEvent {
    int type;
    int track_type = -1;
    int id = 0;
    Clock::time_point at;
};

class TimedEvents {
public:
    explicit TimedEvents(libvlc_media_player_t *mp) : em_(libvlc_media_player_event_manager(mp))
    {
        for (int t : kTypes)
            libvlc_event_attach(em_, t, on_event, this);
    }
    ~TimedEvents()
    {
        for (int t : kTypes)
            libvlc_event_detach(em_, t, on_event, this);
    }
    TimedEvents(const TimedEvents &) = delete;
    TimedEvents &operator=(const TimedEvents &) = delete;

    std::vector<TimedEvent> snapshot()
    {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    bool ended()
    {
        std::lock_guard<std::mutex> g(m_);
        return std::any_of(events_.begin(), events_.end(), [](const TimedEvent &e) {
            return e.type == libvlc_MediaPlayerEndReached || e.type == libvlc_MediaPlayerEncounteredError;
        });
    }

private:
    static constexpr int kTypes[] = {libvlc_MediaPlayerESAdded, libvlc_MediaPlayerESDeleted,
                                     libvlc_MediaPlayerESSelected, libvlc_MediaPlayerEndReached,
                                     libvlc_MediaPlayerEncounteredError};
    static void on_event(const libvlc_event_t *ev, void *data)
    {
        auto *self = static_cast<TimedEvents *>(data);
        TimedEvent e{ev->type, -1, 0, Clock::now()};
        if (ev->type == libvlc_MediaPlayerESAdded || ev->type == libvlc_MediaPlayerESDeleted ||
            ev->type == libvlc_MediaPlayerESSelected) {
            e.track_type = ev->u.media_player_es_changed.i_type;
            e.id = ev->u.media_player_es_changed.i_id;
        }
        std::lock_guard<std::mutex> g(self->m_);
        self->events_.push_back(e);
    }

    libvlc_event_manager_t *em_;
    std::mutex m_;
    std::vector<TimedEvent> events_;
};

std::vector<TimedEvent> of_type(const std::vector<TimedEvent> &all, int type, size_t from = 0)
{
    std::vector<TimedEvent> out;
    for (size_t i = from; i < all.size(); i++)
        if (all[i].type == type)
            out.push_back(all[i]);
    return out;
}

/* Observes "AppleTrackLoadAllMsg" on the default centre. Its handler runs
 * where the post runs: on the main thread, inside a drain. */
struct LoadAllObserver {
    struct Post {
        Clock::time_point at;
        const void *object;
        bool on_main;
    };
    std::vector<Post> posts;

    LoadAllObserver()
    {
        platform::NotificationCenter::default_center().add_observer(
            VUR_TRACK_LOAD_ALL_MSG, this, [this](const platform::Notification &n) {
                posts.push_back({Clock::now(), n.object, platform::main_queue().is_main_thread()});
            });
    }
    ~LoadAllObserver() { platform::NotificationCenter::default_center().remove_observer(this); }
};

/* Pumps the main queue until pred holds; false after kWait. */
template <typename Pred> bool pump_until(Pred pred)
{
    return platform::main_queue().run_until(pred, std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
}

/* The track's language as the registry knows it. */
std::string language_of(libvlc_media_player_t *mp, int track_id)
{
    std::string lang;
    input_thread_t *in = vur_test_player_hold_input(mp);
    if (in == nullptr)
        return lang;
    vur_track_registry *reg = vur_registry_hold_of(VLC_OBJECT(in));
    vur_track_entry e;
    if (reg != nullptr && reg->entry_by_track_id(track_id, &e))
        lang = e.language;
    if (reg != nullptr)
        reg->release();
    vlc_object_release(in);
    return lang;
}

/* The events as text, for failure messages. */
std::string describe(const std::vector<TimedEvent> &events)
{
    std::string out;
    const Clock::time_point t0 = events.empty() ? Clock::time_point() : events.front().at;
    for (const auto &e : events)
        out += "\n  " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(e.at - t0).count()) +
               " ms: event " + std::to_string(e.type) + " type " + std::to_string(e.track_type) + " id " +
               std::to_string(e.id);
    return out;
}

size_t count_lines(const std::string &text, const std::string &line)
{
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        n++;
    return n;
}

class AdaptiveNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::main_queue().set_main_thread_here();
        inst_ = vurtest::new_instance({"--no-sub-autodetect-file"});
        ASSERT_NE(inst_, nullptr);
    }
    void TearDown() override
    {
        if (inst_ != nullptr)
            libvlc_release(inst_);
    }
    libvlc_media_player_t *player(const std::string &url)
    {
        libvlc_media_t *md = libvlc_media_new_location(inst_, url.c_str());
        libvlc_media_player_t *mp = libvlc_media_player_new_from_media(md);
        libvlc_media_release(md);
        return mp;
    }

    tolvan::testbed::HttpServer srv_{{.root = VUR_ADAPTIVE_MEDIA_DIR}};
    libvlc_instance_t *inst_ = nullptr;
};

// A stream whose first segment declares a video and two audio tracks adds
// them in one batch: one notification, 3 s after the third add, from the
// main queue, with no object, and one line on standard output. A plain file
// with the same three tracks posts nothing.
TEST_F(AdaptiveNet, AllTracksLoadedIsPostedOnceAfterABatchAndNeverForAPlainFile)
{
    struct Row {
        const char *path;
        size_t posts;
    };
    const Row rows[] = {
        {"/hls/v1.m3u8", 1},
        {"/hls/whole.ts", 0},
    };
    const std::string line = "******* 轨道加载完成.\n";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        auto &q = platform::main_queue();
        /* Nothing of an earlier row may still be due. */
        ASSERT_TRUE(pump_until([&] { return q.delayed() == 0; }));
        LoadAllObserver obs;
        libvlc_media_player_t *mp = player(srv_.url(r.path));
        std::vector<TimedEvent> events;
        std::string out;
        {
            TimedEvents rec(mp);
            testing::internal::CaptureStdout();
            EXPECT_EQ(libvlc_media_player_play(mp), 0);
            EXPECT_TRUE(pump_until([&] { return rec.ended(); }));
            /* Pump on until the last add lies 3.5 s back and nothing is
             * left to post: a second notification would show up here. */
            const auto adds = of_type(rec.snapshot(), libvlc_MediaPlayerESAdded);
            const auto quiet_from = (adds.empty() ? Clock::now() : adds.back().at) + 3500ms;
            EXPECT_TRUE(pump_until([&] { return Clock::now() >= quiet_from && q.delayed() == 0; }));
            libvlc_media_player_stop(mp);
            out = testing::internal::GetCapturedStdout();
            events = rec.snapshot();
        }
        libvlc_media_player_release(mp);

        const auto adds = of_type(events, libvlc_MediaPlayerESAdded);
        ASSERT_EQ(adds.size(), 3u) << "a video and two audio tracks" << describe(events);
        EXPECT_EQ(of_type(events, libvlc_MediaPlayerEndReached).size(), 1u) << describe(events);
        ASSERT_EQ(obs.posts.size(), r.posts) << describe(events);
        EXPECT_EQ(count_lines(out, line), r.posts);
        if (r.posts == 0)
            continue;
        const auto &post = obs.posts[0];
        EXPECT_EQ(post.object, nullptr);
        EXPECT_TRUE(post.on_main);
        const auto after_third = std::chrono::duration_cast<std::chrono::milliseconds>(post.at - adds[2].at);
        EXPECT_GE(after_third, 3000ms) << after_third.count() << " ms";
        EXPECT_LE(after_third, 3500ms) << after_third.count() << " ms";
    }
}

// The stream changes representation after three segments (a discontinuity
// to the other bitrate): its segment demuxer starts again and the adaptive
// demuxer re-creates the tracks, adding new ESs and deleting the old ones.
// Every track keeps the id the host saw, and the audio track the user chose
// (the second one, French) stays selected: the old French ES goes while it
// is selected, which switches audio off until the wrapper selects the
// new one.
TEST_F(AdaptiveNet, ReCreatedTracksKeepTheirIdsAndTheChosenAudioStaysSelected)
{
    /* Declared before the recorder, so that it goes after it, also when an
     * assertion ends the test early. */
    struct StoppedAtEnd {
        libvlc_media_player_t *mp;
        ~StoppedAtEnd()
        {
            libvlc_media_player_stop(mp);
            libvlc_media_player_release(mp);
        }
    } held{player(srv_.url("/hls/switch.m3u8"))};
    libvlc_media_player_t *mp = held.mp;
    TimedEvents rec(mp);
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    ASSERT_TRUE(pump_until([&] { return of_type(rec.snapshot(), libvlc_MediaPlayerESAdded).size() >= 3; }));

    std::set<int> seen;
    int fre = -1;
    for (const auto &e : of_type(rec.snapshot(), libvlc_MediaPlayerESAdded)) {
        seen.insert(e.id);
        if (e.track_type == 0 && language_of(mp, e.id) == "fre")
            fre = e.id;
    }
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_NE(fre, -1) << "the French audio track";

    /* The user's choice, before the switch (at 3 s of the stream). */
    const size_t chosen_at = rec.snapshot().size();
    ASSERT_EQ(libvlc_audio_set_track(mp, fre), 0);
    ASSERT_TRUE(pump_until([&] {
        for (const auto &e : of_type(rec.snapshot(), libvlc_MediaPlayerESSelected, chosen_at))
            if (e.track_type == 0 && e.id == fre)
                return true;
        return rec.ended();
    }));
    const size_t switch_from = rec.snapshot().size();

    /* The re-creation: the three adds of the new segment demuxer and the
     * deletions of the old ESs; then the choice is made again if the
     * stream lost it. */
    ASSERT_TRUE(pump_until([&] {
        const auto all = rec.snapshot();
        return rec.ended() ||
               (of_type(all, libvlc_MediaPlayerESAdded, switch_from).size() >= 3 &&
                of_type(all, libvlc_MediaPlayerESDeleted, switch_from).size() >= 3 &&
                libvlc_audio_get_track(mp) == fre);
    }));
    const int selected = libvlc_audio_get_track(mp);
    const std::string selected_lang = language_of(mp, selected);
    const auto all = rec.snapshot();

    const auto re_added = of_type(all, libvlc_MediaPlayerESAdded, switch_from);
    const auto deleted = of_type(all, libvlc_MediaPlayerESDeleted, switch_from);
    ASSERT_GE(re_added.size(), 3u) << "the tracks were re-created" << describe(all);
    EXPECT_FALSE(deleted.empty());
    std::set<int> after;
    for (const auto &e : re_added)
        after.insert(e.id);
    EXPECT_EQ(after, seen) << "every re-created track keeps its id" << describe(all);
    /* The old ESs go after their successors came, having given them their
     * ids: their deletions name no track the host still holds. */
    EXPECT_EQ(deleted.size(), 3u);
    for (const auto &e : deleted)
        EXPECT_EQ(e.id, -1);
    EXPECT_LT(re_added.back().at, deleted.front().at);
    EXPECT_EQ(selected, fre);
    EXPECT_EQ(selected_lang, "fre");
    int last_audio_selection = -2;
    for (const auto &e : of_type(all, libvlc_MediaPlayerESSelected))
        if (e.track_type == 0)
            last_audio_selection = e.id;
    EXPECT_EQ(last_audio_selection, fre);
}

// DASH with the video and each audio language in adaptation sets of their
// own: the adaptive demuxer declares the three tracks from the manifest
// while it opens, one batch that posts once, 3 s after its third add; then
// each stream re-creates its track from its first segment (and the video
// again when it moves to the other bitrate), each time under the id the
// manifest's track got.
TEST_F(AdaptiveNet, DashTracksKeepTheIdsOfTheirDeclarations)
{
    LoadAllObserver obs;
    libvlc_media_player_t *mp = player(srv_.url("/dash/manifest.mpd"));
    std::vector<TimedEvent> events;
    {
        TimedEvents rec(mp);
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        EXPECT_TRUE(pump_until([&] { return rec.ended(); }));
        const auto adds = of_type(rec.snapshot(), libvlc_MediaPlayerESAdded);
        const auto quiet_from = (adds.empty() ? Clock::now() : adds.back().at) + 3500ms;
        auto &q = platform::main_queue();
        EXPECT_TRUE(pump_until([&] { return Clock::now() >= quiet_from && q.delayed() == 0; }));
        libvlc_media_player_stop(mp);
        events = rec.snapshot();
    }
    libvlc_media_player_release(mp);

    const auto adds = of_type(events, libvlc_MediaPlayerESAdded);
    ASSERT_GT(adds.size(), 3u) << "the declared tracks, then their re-creations" << describe(events);
    const std::set<int> declared = {adds[0].id, adds[1].id, adds[2].id};
    EXPECT_EQ(declared.size(), 3u);
    for (size_t i = 3; i < adds.size(); i++)
        EXPECT_EQ(declared.count(adds[i].id), 1u) << "add " << i << " id " << adds[i].id;
    for (const auto &e : of_type(events, libvlc_MediaPlayerESDeleted))
        EXPECT_TRUE(e.id == -1 || declared.count(e.id) == 1) << e.id;
    ASSERT_GE(obs.posts.size(), 1u);
    EXPECT_LE(obs.posts.size(), adds.size() - 2) << "at most one per batch";
    const auto after_third = std::chrono::duration_cast<std::chrono::milliseconds>(obs.posts[0].at - adds[2].at);
    EXPECT_GE(after_third, 3000ms) << after_third.count() << " ms" << describe(events);
    EXPECT_LE(after_third, 3500ms) << after_third.count() << " ms" << describe(events);
}

} // namespace
