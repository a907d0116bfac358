// One scenario source, built twice: vur_scenario against the project's
// engine API, vur_oracle against Debian's libvlc. Each run plays one
// scenario and prints a transcript on standard output; compare.py checks the
// two transcripts against each other.
//
//   <program> <scenario> <media folder> <scratch folder>
//
// Transcript lines:
//   E <type> [detail]          an event, in delivery order
//   V <key> <value>            compared exactly
//   N <key> <value> <tol>      compared within the tolerance
//   P <key> <0|1>              compared by presence only
#include <vlc_common.h>
#include <vlc_variables.h>

#if defined(VUR_ORACLE)
#include <vlc/vlc.h>
#else
#include <vur/engine_ext.h>
#include <vur/vur.h>
// Hooks into the engine for the id conversion below. The input from the second one comes with a
// reference that the caller has to release; the one from the first is used inside an event
// callback and not released.
extern "C" input_thread_t *vur_test_event_input(void);
extern "C" input_thread_t *vur_test_player_hold_input(libvlc_media_player_t *mp);
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Both are set once in main() before the scenario starts, and read from then on.
std::string g_media, g_scratch;

std::string media(const char *name) { return g_media + "/" + name; }

// Return codes, states and booleans go to the long long overload, so true prints as 1.
void V(const std::string &key, const std::string &value) { printf("V %s %s\n", key.c_str(), value.c_str()); }
void V(const std::string &key, long long value) { V(key, std::to_string(value)); }
// Four decimals are printed, so a tolerance smaller than 0.0001 would come out as zero.
void N(const std::string &key, double value, double tol) { printf("N %s %.4f %.4f\n", key.c_str(), value, tol); }
void P(const std::string &key, bool present) { printf("P %s %d\n", key.c_str(), present ? 1 : 0); }
// The quotes keep an empty string apart from a null pointer: the first prints as "", the second as
// NULL.
std::string str(const char *s) { return s ? std::string("\"") + s + "\"" : "NULL"; }

// The engine API gives stable track ids where Debian's gives ES ids; ours are
// turned back into ES ids through the engine's own conversion so that the
// transcripts compare. -1 ("Disable") stays.
#if defined(VUR_ORACLE)
int es_id_of_event(int id) { return id; }
int es_id_of(libvlc_media_player_t *, int id) { return id; }
#else
// Called from the event callback, where no player is at hand, so the input comes from the event
// hook. Without an input the id passes through unconverted.
int es_id_of_event(int id)
{
    input_thread_t *in = vur_test_event_input();
    return id == -1 || in == nullptr ? id : input_Get_ES_Id(in, id);
}
// The held reference keeps the input alive during the conversion, even if playback ends meanwhile
// on another thread. It is dropped on the way out; the early returns hold none.
int es_id_of(libvlc_media_player_t *mp, int id)
{
    if (id == -1)
        return id;
    input_thread_t *in = vur_test_player_hold_input(mp);
    if (in == nullptr)
        return id;
    int es = input_Get_ES_Id(in, id);
    vlc_object_release(in);
    return es;
}
#endif

// The stock event types of the media player.
const int kPlayerEvents[] = {
    libvlc_MediaPlayerMediaChanged,   libvlc_MediaPlayerNothingSpecial, libvlc_MediaPlayerOpening,
    libvlc_MediaPlayerBuffering,      libvlc_MediaPlayerPlaying,        libvlc_MediaPlayerPaused,
    libvlc_MediaPlayerStopped,        libvlc_MediaPlayerForward,        libvlc_MediaPlayerBackward,
    libvlc_MediaPlayerEndReached,     libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerTimeChanged,
    libvlc_MediaPlayerPositionChanged, libvlc_MediaPlayerSeekableChanged, libvlc_MediaPlayerPausableChanged,
    libvlc_MediaPlayerTitleChanged,   libvlc_MediaPlayerSnapshotTaken,  libvlc_MediaPlayerLengthChanged,
    libvlc_MediaPlayerVout,           libvlc_MediaPlayerScrambledChanged, libvlc_MediaPlayerESAdded,
    libvlc_MediaPlayerESDeleted,      libvlc_MediaPlayerESSelected,     libvlc_MediaPlayerCorked,
    libvlc_MediaPlayerUncorked,       libvlc_MediaPlayerMuted,          libvlc_MediaPlayerUnmuted,
    libvlc_MediaPlayerAudioVolume,    libvlc_MediaPlayerAudioDevice,    libvlc_MediaPlayerChapterChanged,
};

// A plain copy of what the scenarios need from an event, since libvlc's own structure is valid
// during the callback alone. What i means depends on type: a time in milliseconds, a count, a
// flag, an ES id or a parse status. It stays 0 for types without a detail.
struct Ev {
    int type;
    long long i = 0;
    double f = 0;
    int track_type = 0;
};

// Records events, prints them at the end (listeners must not block).
class Events {
public:
    // The object's address is handed to libvlc as the callback data, so a recorder must stay where
    // it was built. Scenarios declare it after the Engine, so that it is destroyed, and its
    // callbacks detached, before the player is released.
    Events(libvlc_event_manager_t *em, std::vector<int> types) : em_(em), types_(std::move(types))
    {
        for (int t : types_)
            libvlc_event_attach(em_, t, cb, this);
    }
    // Detaching has to name the same type, function and data as attaching did, hence the same list
    // is walked again.
    ~Events()
    {
        for (int t : types_)
            libvlc_event_detach(em_, t, cb, this);
    }

    // Waits for an event of the type at or after index from; returns its index.
    size_t wait(int type, size_t from = 0)
    {
        // The recorded list is searched before sleeping, so an event that came before the call is
        // found too, and it is searched again after each wake-up, which also covers spurious ones.
        // There is no timeout: a scenario waits for events that its clip is certain to cause.
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            for (size_t i = from; i < ev_.size(); i++)
                if (ev_[i].type == type)
                    return i;
            cv_.wait(g);
        }
    }
    // Waits until pred holds for an event at or after from.
    size_t wait_until(const std::function<bool(const Ev &)> &pred, size_t from = 0)
    {
        // pred runs with m_ held, so it must look at its argument alone; a call to size() or
        // take() from it would deadlock.
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            for (size_t i = from; i < ev_.size(); i++)
                if (pred(ev_[i]))
                    return i;
            cv_.wait(g);
        }
    }
    // The count serves as a mark: passed later as from, it makes a wait ignore whatever was
    // recorded up to now.
    size_t size()
    {
        std::lock_guard<std::mutex> g(m_);
        return ev_.size();
    }
    // Hands out a copy, so the caller can go through it unlocked while events still arrive. Events
    // are appended and not removed, so an index from wait() is also valid in a later copy.
    std::vector<Ev> take()
    {
        std::lock_guard<std::mutex> g(m_);
        return ev_;
    }
    // Prints the events in delivery order. Details appear for tracks, picture outputs and the two
    // ability flags; times, positions and lengths vary from run to run, so such events show their
    // type number alone. An added track of type 1 with ES id 2 gives the type number followed by
    // "1:2".
    void print(const char *prefix = "")
    {
        for (const Ev &e : take()) {
            switch (e.type) {
            case libvlc_MediaPlayerESAdded:
            case libvlc_MediaPlayerESDeleted:
            case libvlc_MediaPlayerESSelected:
                printf("E %s%d %d:%lld\n", prefix, e.type, e.track_type, e.i);
                break;
            case libvlc_MediaPlayerVout:
            case libvlc_MediaPlayerSeekableChanged:
            case libvlc_MediaPlayerPausableChanged:
                printf("E %s%d %lld\n", prefix, e.type, e.i);
                break;
            default:
                printf("E %s%d\n", prefix, e.type);
            }
        }
    }

private:
    // Runs on whichever engine thread raises the event. The copy is filled in before the lock is
    // taken, so m_ is not held during the id conversion, which calls back into the engine.
    static void cb(const libvlc_event_t *ev, void *data)
    {
        auto *self = static_cast<Events *>(data);
        Ev e;
        e.type = ev->type;
        switch (ev->type) {
        case libvlc_MediaPlayerTimeChanged: e.i = ev->u.media_player_time_changed.new_time; break;
        case libvlc_MediaPlayerPositionChanged: e.f = ev->u.media_player_position_changed.new_position; break;
        case libvlc_MediaPlayerLengthChanged: e.i = ev->u.media_player_length_changed.new_length; break;
        case libvlc_MediaPlayerVout: e.i = ev->u.media_player_vout.new_count; break;
        case libvlc_MediaPlayerSeekableChanged: e.i = ev->u.media_player_seekable_changed.new_seekable; break;
        case libvlc_MediaPlayerPausableChanged: e.i = ev->u.media_player_pausable_changed.new_pausable; break;
        case libvlc_MediaPlayerESAdded:
        case libvlc_MediaPlayerESDeleted:
        case libvlc_MediaPlayerESSelected:
            e.track_type = ev->u.media_player_es_changed.i_type;
            // Converted at delivery, because print() is called after the stop, when the input that
            // knows the ids may be gone.
            e.i = es_id_of_event(ev->u.media_player_es_changed.i_id);
            break;
        case libvlc_MediaParsedChanged: e.i = ev->u.media_parsed_changed.new_status; break;
        default: break;
        }
        std::lock_guard<std::mutex> g(self->m_);
        self->ev_.push_back(e);
        self->cv_.notify_all();
    }

    libvlc_event_manager_t *em_;
    std::vector<int> types_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Ev> ev_;
};

// One libvlc instance with one player, both owned by this object. The scenarios take e.mp and
// e.inst directly, and must not release them.
struct Engine {
    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;

    Engine()
    {
        // Dummy outputs let a scenario run without a screen or sound card, and --ignore-config
        // keeps the user's saved settings from changing the transcript.
        const char *args[] = {"--vout=vdummy", "--aout=adummy", "--no-video-title-show", "--quiet",
                              "--no-media-library", "--ignore-config"};
        inst = libvlc_new(sizeof args / sizeof args[0], args);
        if (inst == nullptr) {
            fprintf(stderr, "libvlc_new failed\n");
            exit(2);
        }
        mp = libvlc_media_player_new(inst);
    }
    ~Engine()
    {
        // Stopping first ends playback before the objects go. The player is released before the
        // instance it was created from.
        libvlc_media_player_stop(mp);
        libvlc_media_player_release(mp);
        libvlc_release(inst);
    }
    // The caller owns the returned reference and releases it at the end of the scenario; the
    // player holds one of its own. That lets a scenario query the media after the player has moved
    // on to another.
    libvlc_media_t *set(const char *clip)
    {
        libvlc_media_t *md = libvlc_media_new_path(inst, media(clip).c_str());
        libvlc_media_player_set_media(mp, md);
        return md;
    }
    std::vector<int> player_events() const { return {std::begin(kPlayerEvents), std::end(kPlayerEvents)}; }
};

// Waits until playback time has reached at least ms (from time events).
void wait_time(Events &ev, long long ms, size_t from = 0)
{
    // Time events carry milliseconds. The first report at or past ms ends the wait, so the actual
    // time may be somewhat later, which is why readings taken afterwards are compared with a
    // tolerance.
    ev.wait_until([ms](const Ev &e) { return e.type == libvlc_MediaPlayerTimeChanged && e.i >= ms; }, from);
}

// Byte, packet and decoder counts are printed exactly. Bitrates and the counts of shown, played,
// lost or damaged items depend on the run, so those are reduced to whether they are above zero.
void print_stats(libvlc_media_t *md, const char *prefix)
{
    libvlc_media_stats_t s;
    // Cleared first, so that a failed query prints zeros along with its return code and not
    // leftover stack contents.
    memset(&s, 0, sizeof s);
    const int ok = libvlc_media_get_stats(md, &s);
    const std::string p = prefix;
    V(p + "stats", ok);
    V(p + "read_bytes", s.i_read_bytes);
    V(p + "demux_read_bytes", s.i_demux_read_bytes);
    V(p + "decoded_video", s.i_decoded_video);
    V(p + "decoded_audio", s.i_decoded_audio);
    P(p + "input_bitrate", s.f_input_bitrate > 0);
    P(p + "demux_bitrate", s.f_demux_bitrate > 0);
    P(p + "displayed_pictures", s.i_displayed_pictures > 0);
    P(p + "played_abuffers", s.i_played_abuffers > 0);
    P(p + "lost_pictures", s.i_lost_pictures > 0);
    P(p + "lost_abuffers", s.i_lost_abuffers > 0);
    P(p + "demux_corrupted", s.i_demux_corrupted > 0);
    P(p + "demux_discontinuity", s.i_demux_discontinuity > 0);
    V(p + "sent_packets", s.i_sent_packets);
    V(p + "sent_bytes", s.i_sent_bytes);
}

// Ids and names of a description list, as two values: the names of track
// lists are one of the deliberate differences.
void print_tracks(libvlc_media_player_t *mp, const char *key, libvlc_track_description_t *list)
{
    // Takes over the list and frees it at the end. Ids are converted while the input still exists,
    // so this has to be called before the stop. A list with ids -1, 1 and 2 prints as "-1;1;2;",
    // and a null list as NULL.
    std::string ids, names;
    for (auto *d = list; d != nullptr; d = d->p_next) {
        ids += std::to_string(es_id_of(mp, d->i_id)) + ";";
        names += str(d->psz_name) + ";";
    }
    V(key, list ? ids : std::string("NULL"));
    V(std::string(key) + ".names", list ? names : std::string("NULL"));
    libvlc_track_description_list_release(list);
}

// ---------------------------------------------------------------- scenarios

void play_to_end()
{
    Engine e;
    libvlc_media_t *md = e.set("clip.mp4");
    // Attached after set(), so the change of media itself is not in this transcript.
    Events ev(libvlc_media_player_event_manager(e.mp), e.player_events());
    V("play", libvlc_media_player_play(e.mp));
    // The index is kept so that the later wait for Stopped starts from the end of playback.
    const size_t at = ev.wait(libvlc_MediaPlayerEndReached);
    V("state_at_end", libvlc_media_player_get_state(e.mp));
    // Queried before the stop, while the player still has the input of the finished clip; the
    // tolerance is 100 ms.
    N("length", libvlc_media_player_get_length(e.mp), 100);
    print_stats(md, "end.");
    V("is_playing", libvlc_media_player_is_playing(e.mp));
    // After its end the input thread still unselects and deletes its tracks
    // and closes the picture output, each with an event, until its death
    // (a Stopped); a stop before then cuts that short at a point that depends
    // on the machine's load. Both engines run the same core here, so the
    // whole teardown is compared.
    ev.wait(libvlc_MediaPlayerStopped, at);
    libvlc_media_player_stop(e.mp);
    V("state_after_stop", libvlc_media_player_get_state(e.mp));
    ev.print();
    libvlc_media_release(md);
}

// Follows one clip through play, pause and resume. Each wait starts at the index the previous one
// returned, so the steps are matched in order even though earlier events stay in the list.
void pause_resume()
{
    Engine e;
    libvlc_media_t *md = e.set("clip.mp4");
    Events ev(libvlc_media_player_event_manager(e.mp), e.player_events());
    libvlc_media_player_play(e.mp);
    size_t at = ev.wait(libvlc_MediaPlayerPlaying);
    wait_time(ev, 500, at);
    libvlc_media_player_pause(e.mp);
    at = ev.wait(libvlc_MediaPlayerPaused, at);
    V("state_paused", libvlc_media_player_get_state(e.mp));
    V("is_playing_paused", libvlc_media_player_is_playing(e.mp));
    // Asks for playing outright, whereas the pause call above toggles.
    libvlc_media_player_set_pause(e.mp, 0);
    // Starts from the Paused event; from 0 it would return at once with the Playing event of the
    // first start.
    at = ev.wait(libvlc_MediaPlayerPlaying, at);
    V("state_resumed", libvlc_media_player_get_state(e.mp));
    wait_time(ev, 1200, at);
    libvlc_media_player_stop(e.mp);
    ev.print();
    libvlc_media_release(md);
}

// Seeks once by time and once by position, and after each waits for a time report that shows the
// seek has taken effect before reading the values back.
void seek()
{
    Engine e;
    libvlc_media_t *md = e.set("clip.mp4");
    Events ev(libvlc_media_player_event_manager(e.mp), e.player_events());
    libvlc_media_player_play(e.mp);
    size_t at = ev.wait(libvlc_MediaPlayerPlaying);
    wait_time(ev, 200, at);
    V("seekable", libvlc_media_player_is_seekable(e.mp));
    libvlc_media_player_set_time(e.mp, 1500);
    // Marked after the request, so earlier reports are left out. Playback was at about 200 ms, so
    // a report of 1500 or more shows that the jump was made.
    size_t after = ev.size();
    wait_time(ev, 1500, after);
    N("time_after_set_time", libvlc_media_player_get_time(e.mp), 500);
    // Scales the 0 to 1 position to milliseconds so that it can share the tolerance of the time:
    // 0.5 becomes 1500.
    N("position_after_set_time", libvlc_media_player_get_position(e.mp) * 3000.0, 500);
    libvlc_media_player_set_position(e.mp, 0.25f);
    // Time reports go back below 1.5 s once the seek has happened.
    after = ev.size();
    // Position 0.25 is about 750 on the same scale, well under the 1400 tested here, while reports
    // from before the seek lie at 1500 and up.
    ev.wait_until([](const Ev &x) { return x.type == libvlc_MediaPlayerTimeChanged && x.i < 1400; }, after);
    N("time_after_set_position", libvlc_media_player_get_time(e.mp), 500);
    N("position_after_set_position", libvlc_media_player_get_position(e.mp) * 3000.0, 500);
    libvlc_media_player_stop(e.mp);
    ev.print();
    libvlc_media_release(md);
}

// Plays one clip, stops it, then plays another on the same player, with a single recorder over
// both runs so that the events of the change are in the transcript.
void stop_and_second_media()
{
    Engine e;
    libvlc_media_t *md = e.set("clip.mp4");
    Events ev(libvlc_media_player_event_manager(e.mp), e.player_events());
    libvlc_media_player_play(e.mp);
    size_t at = ev.wait(libvlc_MediaPlayerPlaying);
    wait_time(ev, 300, at);
    libvlc_media_player_stop(e.mp);
    V("state_stopped", libvlc_media_player_get_state(e.mp));
    V("media_state_stopped", libvlc_media_get_state(md));
    // The recorder is already attached here, so unlike the first set() this change of media is
    // recorded.
    libvlc_media_t *second = e.set("cover.mkv");
    // Returns a new reference, so it is released separately from second even when both are the
    // same pointer.
    libvlc_media_t *got = libvlc_media_player_get_media(e.mp);
    V("get_media_is_second", got == second);
    libvlc_media_release(got);
    // The first media is still held by md, so its state can be read after the player has let go of
    // it.
    V("old_media_state", libvlc_media_get_state(md));
    // Without this mark the wait for Playing would be met by the event of the first run.
    const size_t second_start = ev.size();
    libvlc_media_player_play(e.mp);
    at = ev.wait(libvlc_MediaPlayerPlaying, second_start);
    wait_time(ev, 300, at);
    libvlc_media_player_stop(e.mp);
    libvlc_media_player_stop(e.mp); // a second stop raises nothing
    ev.print();
    libvlc_media_release(second);
    libvlc_media_release(md);
}

// Reads the volume before there is an input, during playback and after the stop, to show what
// carries over. The events serve to time the steps and are not printed.
void volume_rate()
{
    Engine e;
    V("volume_before_input", libvlc_audio_get_volume(e.mp));
    V("set_volume_80", libvlc_audio_set_volume(e.mp, 80));
    V("volume_80", libvlc_audio_get_volume(e.mp));
    libvlc_media_t *md = e.set("clip.mp4");
    Events ev(libvlc_media_player_event_manager(e.mp), {libvlc_MediaPlayerPlaying, libvlc_MediaPlayerTimeChanged});
    libvlc_media_player_play(e.mp);
    size_t at = ev.wait(libvlc_MediaPlayerPlaying);
    wait_time(ev, 200, at);
    V("volume_playing", libvlc_audio_get_volume(e.mp));
    // Covers both ends of the range and a value beyond each. Printing the return code and the
    // volume read back tells a refused value from one that was clamped. The final 50 leaves an
    // ordinary volume for the reading after the stop.
    for (int v : {0, 100, 200, 201, -1, 50}) {
        V("set_volume_" + std::to_string(v), libvlc_audio_set_volume(e.mp, v));
        V("volume_after_" + std::to_string(v), libvlc_audio_get_volume(e.mp));
    }
    for (float r : {0.5f, 2.0f, 1.0f}) {
        // std::to_string writes six decimals, so the key for 0.5 is set_rate_0.500000 in both
        // transcripts.
        V("set_rate_" + std::to_string(r), libvlc_media_player_set_rate(e.mp, r));
        N("rate_" + std::to_string(r), libvlc_media_player_get_rate(e.mp), 0.001);
    }
    libvlc_media_player_stop(e.mp);
    V("volume_after_stop", libvlc_audio_get_volume(e.mp));
    libvlc_media_release(md);
}

// Goes through the track lists, subtitle, picture and snapshot calls on a paused player, so that
// the answers do not shift while they are read.
void tracks()
{
    Engine e;
    libvlc_media_t *md = e.set("tracks.mkv");
    Events ev(libvlc_media_player_event_manager(e.mp), e.player_events());
    libvlc_media_player_play(e.mp);
    size_t at = ev.wait(libvlc_MediaPlayerPlaying);
    // The picture queries and the snapshot further down need an open picture output, which may
    // come later than the Playing event.
    ev.wait_until([](const Ev &x) { return x.type == libvlc_MediaPlayerVout && x.i >= 1; });
    wait_time(ev, 300, at);
    libvlc_media_player_set_pause(e.mp, 1);
    ev.wait(libvlc_MediaPlayerPaused, at);

    print_tracks(e.mp, "audio_tracks", libvlc_audio_get_track_description(e.mp));
    V("audio_track", es_id_of(e.mp, libvlc_audio_get_track(e.mp)));
    print_tracks(e.mp, "video_tracks", libvlc_video_get_track_description(e.mp));
    print_tracks(e.mp, "spu_tracks", libvlc_video_get_spu_description(e.mp));
    V("spu", es_id_of(e.mp, libvlc_video_get_spu(e.mp)));
    V("spu_count", libvlc_video_get_spu_count(e.mp));

    // Select the second audio track and the subtitle track by their ids.
    libvlc_track_description_t *audio = libvlc_audio_get_track_description(e.mp);
    // Stays -1, the id of "Disable", if the clip has fewer than two audio tracks.
    int second_audio = -1;
    int n = 0;
    // Entry 0 of the list is "Disable" and entry 1 the first real track, so the second audio track
    // is entry 2. The id is copied out before the list is released.
    for (auto *d = audio; d != nullptr; d = d->p_next, ++n)
        if (n == 2)
            second_audio = d->i_id;
    libvlc_track_description_list_release(audio);
    V("set_audio_track", libvlc_audio_set_track(e.mp, second_audio));
    V("audio_track_after", es_id_of(e.mp, libvlc_audio_get_track(e.mp)));
    // An id that no track has, to compare how the two engines answer it.
    V("set_audio_track_unknown", libvlc_audio_set_track(e.mp, 4242));
    libvlc_track_description_t *spus = libvlc_video_get_spu_description(e.mp);
    // Skips the leading "Disable" entry and takes the first real subtitle track. With no list, or
    // with that entry alone, it falls back to -1.
    int spu_id = spus && spus->p_next ? spus->p_next->i_id : -1;
    libvlc_track_description_list_release(spus);
    V("set_spu", libvlc_video_set_spu(e.mp, spu_id));
    V("spu_after", es_id_of(e.mp, libvlc_video_get_spu(e.mp)));
    // Passing -1 turns subtitles off, and the following line reads back what is then selected.
    V("set_spu_off", libvlc_video_set_spu(e.mp, -1));
    V("spu_off", es_id_of(e.mp, libvlc_video_get_spu(e.mp)));

    V("spu_delay", libvlc_video_get_spu_delay(e.mp));
    // The delay is in microseconds, so this is a quarter of a second.
    V("set_spu_delay", libvlc_video_set_spu_delay(e.mp, 250000));
    V("spu_delay_after", libvlc_video_get_spu_delay(e.mp));

    // The string is allocated by libvlc and may be null; str() handles the null and libvlc_free
    // returns the memory.
    char *ar = libvlc_video_get_aspect_ratio(e.mp);
    V("aspect_ratio", str(ar));
    libvlc_free(ar);
    libvlc_video_set_aspect_ratio(e.mp, "16:9");
    ar = libvlc_video_get_aspect_ratio(e.mp);
    V("aspect_ratio_after", str(ar));
    libvlc_free(ar);
    // A null ratio goes back to the clip's own, so that the size and snapshot calls below do not
    // run with 16:9 forced.
    libvlc_video_set_aspect_ratio(e.mp, nullptr);

    // Relies on the adjust options being consecutive numbers from Enable to Gamma. The switch
    // itself is read through the float getter like the rest.
    for (unsigned opt = libvlc_adjust_Enable; opt <= libvlc_adjust_Gamma; ++opt)
        N("adjust_" + std::to_string(opt), libvlc_video_get_adjust_float(e.mp, opt), 0.0001);

    // Zeroed so that a failed query prints 0x0 and not stray values.
    unsigned w = 0, h = 0;
    V("video_size", libvlc_video_get_size(e.mp, 0, &w, &h));
    V("video_size_wh", std::to_string(w) + "x" + std::to_string(h));
    // Asks for a second picture output by index; the return code alone is printed, not the size.
    V("video_size_1", libvlc_video_get_size(e.mp, 1, &w, &h));

    const std::string snap = g_scratch + "/snapshot.png";
    // Removes the file of an earlier run, which would otherwise pass the check below. A failure
    // because there is none is ignored.
    unlink(snap.c_str());
    Events snaps(libvlc_media_player_event_manager(e.mp), {libvlc_MediaPlayerSnapshotTaken});
    V("snapshot", libvlc_video_take_snapshot(e.mp, 0, snap.c_str(), 160, 120));
    struct stat st;
    // The size is looked at only if stat() succeeded, so st is not read uninitialised. An empty
    // file counts as missing.
    P("snapshot_file", stat(snap.c_str(), &st) == 0 && st.st_size > 0);

    libvlc_media_player_stop(e.mp);
    libvlc_media_release(md);
}

// Parses clips without playing them: two containers and two bare streams. Each key starts with the
// clip's name, so the same property of different clips stays apart.
void media_tracks_and_duration()
{
    Engine e;
    for (const char *clip : {"clip.mp4", "tracks.mkv", "audio.aac", "video.264"}) {
        const std::string p = std::string(clip) + ".";
        libvlc_media_t *md = libvlc_media_new_path(e.inst, media(clip).c_str());
        // Read before the parse to show what an unparsed media reports.
        V(p + "duration_before_parse", libvlc_media_get_duration(md));
        {
            // The inner block detaches the recorder from the media's event manager before the
            // media is released at the end of the loop.
            Events ev(libvlc_media_event_manager(md), {libvlc_MediaParsedChanged});
            // Parsing runs in the background with a limit of 10000 ms, so the status comes with
            // the event awaited next.
            V(p + "parse", libvlc_media_parse_with_options(md, libvlc_media_parse_local, 10000));
            size_t at = ev.wait(libvlc_MediaParsedChanged);
            // The status as the event carried it; the getter is asked separately below, so a
            // disagreement between the two would show.
            V(p + "parsed_status", ev.take()[at].i);
        }
        V(p + "parsed_status_get", libvlc_media_get_parsed_status(md));
        N(p + "duration", libvlc_media_get_duration(md), 20);

        libvlc_media_track_t **tracks = nullptr;
        unsigned n = libvlc_media_tracks_get(md, &tracks);
        V(p + "track_count", n);
        for (unsigned i = 0; i < n; i++) {
            const libvlc_media_track_t *t = tracks[i];
            std::string d = "codec=" + std::to_string(t->i_codec) + " orig=" + std::to_string(t->i_original_fourcc) +
                            " id=" + std::to_string(t->i_id) + " type=" + std::to_string(t->i_type) +
                            " profile=" + std::to_string(t->i_profile) + " level=" + std::to_string(t->i_level) +
                            " lang=" + str(t->psz_language) + " desc=" + str(t->psz_description);
            // audio, video and subtitle share one union, so i_type decides which pointer may be
            // followed. Other types add nothing to the line.
            if (t->i_type == libvlc_track_audio)
                d += " ch=" + std::to_string(t->audio->i_channels) + " rate=" + std::to_string(t->audio->i_rate);
            else if (t->i_type == libvlc_track_video)
                d += " " + std::to_string(t->video->i_width) + "x" + std::to_string(t->video->i_height) + " fps=" +
                     std::to_string(t->video->i_frame_rate_num) + "/" + std::to_string(t->video->i_frame_rate_den) +
                     " sar=" + std::to_string(t->video->i_sar_num) + "/" + std::to_string(t->video->i_sar_den);
            else if (t->i_type == libvlc_track_text)
                d += " enc=" + str(t->subtitle->psz_encoding);
            V(p + "track" + std::to_string(i), d);
        }
        libvlc_media_tracks_release(tracks, n);
        char *mrl = libvlc_media_get_mrl(md);
        V(p + "mrl_is_file", mrl != nullptr && strncmp(mrl, "file:///", 8) == 0);
        libvlc_free(mrl);
        libvlc_media_release(md);
    }
}

// The media player's variables, probed through the core's variable
// interface (the media player is a core object in both engines).
void variables()
{
    // No media is set: the values are those of a newly created player.
    Engine e;
    const char *names[] = {
        "rate", "sout", "demux-filter", "input-record-path", "http-cookies", "vout", "window",
        "vmem-lock", "vmem-unlock", "vmem-display", "vmem-data", "vmem-setup", "vmem-cleanup",
        "vmem-chroma", "vmem-width", "vmem-height", "vmem-pitch", "avcodec-hw", "drawable-xid",
        "apple-display-callback", "apple-display-data", "drawable-nsobject", "drawable-hwnd",
        "drawable-agl", "drawable-androidwindow", "keyboard-events", "mouse-events", "fullscreen",
        "autoscale", "zoom", "aspect-ratio", "crop", "deinterlace", "deinterlace-mode", "vbi-page",
        "video-filter", "sub-source", "sub-filter", "marq-marquee", "marq-color", "marq-opacity",
        "marq-position", "marq-refresh", "marq-size", "marq-timeout", "marq-x", "marq-y", "logo-file",
        "logo-x", "logo-y", "logo-delay", "logo-repeat", "logo-opacity", "logo-position", "contrast",
        "brightness", "hue", "saturation", "gamma", "aout", "audio-device", "mute", "volume", "corks",
        "audio-filter", "role", "amem-data", "amem-setup", "amem-cleanup", "amem-play", "amem-pause",
        "amem-resume", "amem-flush", "amem-drain", "amem-set-volume", "amem-format", "amem-rate",
        "amem-channels", "video-title-show", "video-title-position", "video-title-timeout",
        "equalizer-preamp", "equalizer-vlcfreqs", "equalizer-bands", "audio-meter", "viewpoint",
        "snapshot-file", "adjust", "video-on-top", "video-wallpaper", "sub-text-scale", "spu-es",
    };
    vlc_object_t *obj = reinterpret_cast<vlc_object_t *>(e.mp);
    for (const char *name : names) {
        const int type = var_Type(obj, name);
        std::string value;
        // The class bits of the type select the matching getter, as reading a variable through a
        // getter of another type is not allowed. A variable that does not exist has type 0 and is
        // not read at all.
        switch (type & VLC_VAR_CLASS) {
        case 0: value = "absent"; break;
        case VLC_VAR_BOOL: value = var_GetBool(obj, name) ? "true" : "false"; break;
        case VLC_VAR_INTEGER: value = std::to_string(var_GetInteger(obj, name)); break;
        case VLC_VAR_FLOAT: value = std::to_string(var_GetFloat(obj, name)); break;
        // Pointers differ between two processes, so only whether one is set can be compared.
        case VLC_VAR_ADDRESS: value = var_GetAddress(obj, name) ? "set" : "NULL"; break;
        case VLC_VAR_STRING: {
            // The string is a heap copy that belongs to the caller, hence the free().
            char *s = var_GetString(obj, name);
            value = str(s);
            free(s);
            break;
        }
        default: value = "?"; break;
        }
        // Keeps the class and the command flag; other flag bits are masked out and do not take
        // part in the comparison.
        V(std::string("var.") + name, "type=" + std::to_string(type & (VLC_VAR_CLASS | VLC_VAR_ISCOMMAND)) +
                                          " value=" + value);
    }
}

// Asks for the names of whole number ranges, unassigned numbers included, so that the answer for
// an unknown type is compared as well. That makes 9 low numbers, 6 groups of 32 and 2 outliers,
// 203 lines in total. No instance is needed.
void event_names()
{
    std::vector<int> types;
    for (int t = 0; t <= 8; t++)
        types.push_back(t);
    for (int base : {0x100, 0x200, 0x300, 0x400, 0x500, 0x600})
        for (int t = base; t < base + 0x20; t++)
            types.push_back(t);
    types.push_back(-1);
    types.push_back(99999);
    for (int t : types)
        V("name." + std::to_string(t), str(libvlc_event_type_name(t)));
}

// Compares version strings, the error message as it is set and cleared, and a player made straight
// from a media.
void versions()
{
    V("version", str(libvlc_get_version()));
    V("changeset", str(libvlc_get_changeset()));
    Engine e;
    V("errmsg_initial", str(libvlc_errmsg()));
    libvlc_media_t *md = libvlc_media_new_path(e.inst, media("clip.mp4").c_str());
    libvlc_media_player_t *mp = libvlc_media_player_new_from_media(md);
    // e.mp was given no media, so this call should leave an error for the message read next. The
    // message belongs to the calling thread, so it has to be read on this one.
    V("play_without_media", libvlc_media_player_play(e.mp));
    V("errmsg_play_without_media", str(libvlc_errmsg()));
    libvlc_clearerr();
    V("errmsg_cleared", str(libvlc_errmsg()));
    V("new_from_media_state", libvlc_media_player_get_state(mp));
    V("nsobject_before", libvlc_media_player_get_nsobject(mp) != nullptr);
    // Stands for a window: its address is stored and read back. The player is not started, so
    // nothing tries to draw into it.
    int view = 0;
    libvlc_media_player_set_nsobject(mp, &view);
    V("nsobject_after", libvlc_media_player_get_nsobject(mp) == &view);
    libvlc_media_player_release(mp);
    libvlc_media_release(md);
}

// Every container and subtitle format the engine plays from a local file:
// how playback ends, the length, and the ESs (category, codec, language)
// that the input found. Played at rate 4: only the outcome matters.
void formats()
{
    // One player serves the whole list, so each clip is stopped before the next is set.
    Engine e;
    // Subtitle files are played as slaves of a film.
    const std::pair<const char *, const char *> clips[] = {
        {"film.TS", nullptr},   {"film.M2TS", nullptr}, {"clip.ts", nullptr},     {"clip.vob", nullptr},
        {"clip.mpg", nullptr},  {"song.mp3", nullptr},  {"song.ogg", nullptr},    {"song.aac", nullptr},
        {"movie.avi", nullptr}, {"movie.webm", nullptr}, {"movie.mkv", nullptr},  {"movie.mp4", nullptr},
        {"movie.mp4", "sub1.srt"}, {"movie.mp4", "film.ass"},
    };
    for (const auto &[clip, slave] : clips) {
        // A run with a subtitle file is named after that file, otherwise the three runs of
        // movie.mp4 would share their keys.
        const std::string p = std::string(slave ? slave : clip) + ".";
        libvlc_media_t *md = e.set(clip);
        if (slave != nullptr)
            libvlc_media_add_option(md, (":input-slave=file://" + media(slave)).c_str());
        // A new recorder for each clip, so that the wait cannot be met by the end of the previous
        // one.
        Events ev(libvlc_media_player_event_manager(e.mp),
                  {libvlc_MediaPlayerEndReached, libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerLengthChanged});
        libvlc_media_player_set_rate(e.mp, 4.f);
        libvlc_media_player_play(e.mp);
        // Accepts an error as well as a normal end, so a clip that fails to play is reported and
        // does not block the run.
        size_t at = ev.wait_until([](const Ev &x) {
            return x.type == libvlc_MediaPlayerEndReached || x.type == libvlc_MediaPlayerEncounteredError;
        });
        std::vector<Ev> seen = ev.take();
        V(p + "end", seen[at].type);
        // The last reported length wins, since it may be refined during playback; it stays 0 if
        // none was reported.
        long long length = 0;
        for (const Ev &x : seen)
            if (x.type == libvlc_MediaPlayerLengthChanged)
                length = x.i;
        N(p + "length", (double)length, 150);

        libvlc_media_track_t **tracks = nullptr;
        unsigned n = libvlc_media_tracks_get(md, &tracks);
        std::vector<std::string> list;
        for (unsigned i = 0; i < n; i++) {
            // The codec is a four-character code held in an integer. Its bytes are copied as they
            // lie in memory, and the fifth, zero byte ends the string.
            char fourcc[5] = {0};
            memcpy(fourcc, &tracks[i]->i_codec, 4);
            list.push_back(std::to_string(tracks[i]->i_type) + ":" + fourcc + ":" + str(tracks[i]->psz_language));
        }
        libvlc_media_tracks_release(tracks, n);
        // Sorted so that the order in which the input found the ESs does not matter.
        std::sort(list.begin(), list.end());
        std::string all;
        for (const auto &t : list)
            all += t + ";";
        V(p + "tracks", all);
        libvlc_media_player_stop(e.mp);
        libvlc_media_release(md);
    }
}

// A playlist file and a folder: the inputs that only list items.
void playlists()
{
    // The events before the end are compared one by one, by type alone.
    Engine e;
    for (const char *name : {"list.m3u", "folder"}) {
        libvlc_media_t *md = e.set(name);
        Events ev(libvlc_media_player_event_manager(e.mp), e.player_events());
        libvlc_media_player_play(e.mp);
        // Either outcome ends the wait, and its index is where the printed events stop.
        size_t end = ev.wait_until([](const Ev &x) {
            return x.type == libvlc_MediaPlayerEndReached || x.type == libvlc_MediaPlayerEncounteredError;
        });
        libvlc_media_player_stop(e.mp);
        /* Up to the end: what the stop adds depends on timing. The end
         * itself differs on purpose: a playlist or a folder plays nothing,
         * which this engine reports as an error (266) where Debian's
         * reports the end (265); the wrapping demuxer's tests check it. */
        std::vector<Ev> seen = ev.take();
        for (size_t i = 0; i < end; i++)
            printf("E %d\n", seen[i].type);
        printf("E end\n");
        libvlc_media_release(md);
    }
}

// The memory output: the setup callback's arguments, the pitch and lines it
// answers, and the content of every picture the host was shown (FNV-1a of
// its bytes, a display whose bytes equal the previous one's being the same
// picture shown again). Which pictures a run shows depends on the machine:
// both engines may redisplay a picture or lose late ones on a busy machine,
// even with late drops and hurrying off. So the transcripts are compared as
// sequences (see compare.py): the pictures both engines showed must be the
// same pictures in the same order.
struct VmemHost {
    // Guards every member below: the callbacks run on engine threads, while vmem() reads the
    // results on the main one.
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> buffer;
    std::vector<uint64_t> pictures; // FNV-1a of each distinct picture, in order
    int locks = 0, unlocks = 0, displays = 0, cleanups = 0;
    std::string setup;

    static unsigned on_setup(void **opaque, char *chroma, unsigned *w, unsigned *h, unsigned *pitches,
                             unsigned *lines)
    {
        // libvlc passes a pointer to the opaque value so that setup may replace it. It is left as
        // it is, so the other callbacks receive the same host.
        auto *self = static_cast<VmemHost *>(*opaque);
        std::lock_guard<std::mutex> g(self->m);
        // The code is four characters long and is not relied on to end in a zero, hence the
        // explicit length.
        self->setup += std::string(chroma, 4) + " " + std::to_string(*w) + "x" + std::to_string(*h) + ";";
        // Asks for 32-bit pixels, whatever the clip's own format, which gives one plane of 4 bytes
        // per pixel. A 320x240 picture has a pitch of 1280 and takes 307200 bytes.
        memcpy(chroma, "RV32", 4);
        pitches[0] = *w * 4;
        lines[0] = *h;
        self->buffer.assign((size_t)pitches[0] * lines[0], 0);
        // The number of picture buffers; 0 would mean failure. The single one matches the single
        // buffer member.
        return 1;
    }
    static void on_cleanup(void *opaque)
    {
        auto *self = static_cast<VmemHost *>(opaque);
        std::lock_guard<std::mutex> g(self->m);
        self->cleanups++;
    }
    static void *on_lock(void *opaque, void **planes)
    {
        auto *self = static_cast<VmemHost *>(opaque);
        std::lock_guard<std::mutex> g(self->m);
        self->locks++;
        // The engine writes through this pointer after the mutex is released. That works because
        // the vector is resized in on_setup alone, so its storage stays in place while pictures
        // are being written.
        planes[0] = self->buffer.data();
        return nullptr;
    }
    static void on_unlock(void *opaque, void *, void *const *)
    {
        auto *self = static_cast<VmemHost *>(opaque);
        std::lock_guard<std::mutex> g(self->m);
        self->unlocks++;
    }
    static void on_display(void *opaque, void *)
    {
        auto *self = static_cast<VmemHost *>(opaque);
        std::lock_guard<std::mutex> g(self->m);
        self->displays++;
        uint64_t hash = 1469598103934665603ull;
        for (uint8_t b : self->buffer)
            hash = (hash ^ b) * 1099511628211ull;
        // Compares with the last entry alone: pictures A, A, B, A are stored as A, B, A, so a
        // picture that returns later is kept.
        if (self->pictures.empty() || self->pictures.back() != hash)
            self->pictures.push_back(hash);
        self->cv.notify_all();
    }
};

// Builds its own instance, because the pictures must go to the callbacks and not to the dummy
// picture output that Engine selects.
void vmem()
{
    const char *args[] = {"--aout=adummy", "--no-video-title-show", "--quiet", "--no-media-library",
                          "--ignore-config", "--no-drop-late-frames", "--no-skip-frames",
                          "--no-avcodec-hurry-up"};
    libvlc_instance_t *inst = libvlc_new(sizeof args / sizeof args[0], args);
    libvlc_media_player_t *mp = libvlc_media_player_new(inst);
    // Has to outlive the player, whose callbacks point to it; the player is released before this
    // function returns.
    VmemHost host;
    // Both sets of callbacks are installed before play, since the picture output takes them when
    // it opens.
    libvlc_video_set_callbacks(mp, VmemHost::on_lock, VmemHost::on_unlock, VmemHost::on_display, &host);
    libvlc_video_set_format_callbacks(mp, VmemHost::on_setup, VmemHost::on_cleanup);
    libvlc_media_t *md = libvlc_media_new_path(inst, media("clip.mp4").c_str());
    libvlc_media_player_set_media(mp, md);
    {
        Events ev(libvlc_media_player_event_manager(mp), {libvlc_MediaPlayerEndReached});
        V("play", libvlc_media_player_play(mp));
        ev.wait(libvlc_MediaPlayerEndReached);
    }
    // Stopping closes the picture output, so the cleanup count and the lock balance are read after
    // the last callback.
    libvlc_media_player_stop(mp);
    {
        std::lock_guard<std::mutex> g(host.m);
        V("setup", host.setup);
        V("cleanups", host.cleanups);
        V("locks_balanced", host.locks == host.unlocks);
        V("buffer.size", (long long)host.buffer.size());
        std::string list;
        for (uint64_t h : host.pictures) {
            // Room for a comma, 16 hex digits and the closing zero.
            char hex[18];
            snprintf(hex, sizeof hex, "%s%016llx", list.empty() ? "" : ",", (unsigned long long)h);
            list += hex;
        }
        // A line type of its own for the ordered, comma-separated hashes, which are neither one
        // exact value nor a number with a tolerance.
        printf("S pictures %s\n", list.c_str());
    }
    libvlc_media_release(md);
    libvlc_media_player_release(mp);
    libvlc_release(inst);
}

// Maps the name given on the command line to its function; a new scenario can be run once it is
// listed here. The map sorts its keys, so the usage text lists them alphabetically.
const std::map<std::string, void (*)()> kScenarios = {
    {"play_to_end", play_to_end},
    {"pause_resume", pause_resume},
    {"seek", seek},
    {"stop_and_second_media", stop_and_second_media},
    {"volume_rate", volume_rate},
    {"tracks", tracks},
    {"media_tracks_and_duration", media_tracks_and_duration},
    {"variables", variables},
    {"event_names", event_names},
    {"versions", versions},
    {"formats", formats},
    {"playlists", playlists},
    {"vmem", vmem},
};

} // namespace

int main(int argc, char **argv)
{
    // The count is tested first, so argv[1] is not looked up when it is missing.
    if (argc != 4 || kScenarios.count(argv[1]) == 0) {
        fprintf(stderr, "usage: %s <scenario> <media folder> <scratch folder>\nscenarios:", argv[0]);
        for (const auto &s : kScenarios)
            fprintf(stderr, " %s", s.first.c_str());
        fprintf(stderr, "\n");
        return 2;
    }
    // Line buffering, even into a pipe or file, so that a run that is killed or hangs still leaves
    // the lines printed up to then.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_media = argv[2];
    g_scratch = argv[3];
    // The name was checked above, so at() finds it. The exit status is 0 however the scenario's
    // values turn out, as judging them is left to the comparison.
    kScenarios.at(argv[1])();
    return 0;
}
