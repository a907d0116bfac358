/*
 * Starts libvlc on the test plugins and turns its callbacks into data that a test can search and
 * wait for. Log lines and events arrive through static callbacks, whose data pointer leads back to
 * the collecting object, and are appended to a list under that object's mutex. Events also wake a
 * waiting test. Entries are only ever appended here, so an index returned by a wait stays good for
 * a later snapshot or as the start of the next wait. Waits have no timeout: a test must watch the
 * type it waits for.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vurtest {

std::string media_path(const char *name)
{
    std::string path = std::string(VUR_MEDIA_DIR) + "/" + name;
    // Without the clip, playback would end in an error the test never waits for.
    EXPECT_EQ(access(path.c_str(), R_OK), 0) << path << " missing: run the vur_make_media fixture";
    return path;
}

libvlc_instance_t *new_instance(std::vector<const char *> extra)
{
    // The test plugins are found through the plugin path, read at start.
    setenv("VLC_PLUGIN_PATH", VUR_TEST_PLUGIN_DIR, 1);
    std::vector<const char *> args = {"--vout=vdummy", "--aout=adummy", "--no-video-title-show",
                                      "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    libvlc_instance_t *inst = libvlc_new((int)args.size(), args.data());
    // This check does not stop the test, and a null instance is still returned. The error text may
    // itself be null, hence the fallback to "".
    EXPECT_NE(inst, nullptr) << (libvlc_errmsg() ? libvlc_errmsg() : "");
    return inst;
}

void LogLines::cb(void *data, int, const libvlc_log_t *, const char *fmt, va_list ap)
{
    // Messages longer than 2047 characters are cut, so a search for text beyond that point finds
    // nothing.
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    auto *self = static_cast<LogLines *>(data);
    // Taken after formatting, so that threads logging at the same time only queue for the append.
    std::lock_guard<std::mutex> g(self->m);
    self->lines.push_back(buf);
}

bool LogLines::has(const std::string &line)
{
    std::lock_guard<std::mutex> g(m);
    for (const auto &l : lines)
        if (l == line)
            return true;
    return false;
}

std::vector<std::string> LogLines::containing(const std::string &part)
{
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (l.find(part) != std::string::npos)
            out.push_back(l);
    return out;
}

// Gives the first match in order of arrival. An empty result means no match, unless an empty line
// was logged and part is empty too.
std::string LogLines::find(const std::string &part)
{
    std::lock_guard<std::mutex> g(m);
    for (const auto &l : lines)
        if (l.find(part) != std::string::npos)
            return l;
    return std::string();
}

EventRecorder::EventRecorder(libvlc_event_manager_t *em, std::vector<int> types,
                             libvlc_media_player_t *mp)
    : em_(em), watched_(std::move(types)), mp_(mp)
{
    // Events can arrive from another thread as soon as the first type is attached; the members are
    // already built by then.
    for (int t : watched_)
        libvlc_event_attach(em_, t, on_event, this);
}

EventRecorder::~EventRecorder()
{
    // Detaching needs the same type, function and data pointer as attaching. The event manager
    // must therefore outlive the recorder.
    for (int t : watched_)
        libvlc_event_detach(em_, t, on_event, this);
}

void EventRecorder::on_event(const libvlc_event_t *ev, void *data)
{
    auto *self = static_cast<EventRecorder *>(data);
    Recorded r;
    r.thread = std::this_thread::get_id();
    r.type = ev->type;
    // The type decides which member of the event's union may be read. Types not listed keep just
    // the common fields.
    switch (ev->type) {
    case libvlc_MediaPlayerTimeChanged: r.i = ev->u.media_player_time_changed.new_time; break;
    case libvlc_MediaPlayerPositionChanged: r.f = ev->u.media_player_position_changed.new_position; break;
    case libvlc_MediaPlayerLengthChanged: r.i = ev->u.media_player_length_changed.new_length; break;
    case libvlc_MediaPlayerVout: r.i = ev->u.media_player_vout.new_count; break;
    case libvlc_MediaPlayerBuffering: r.f = ev->u.media_player_buffering.new_cache; break;
    case libvlc_MediaPlayerESAdded:
    case libvlc_MediaPlayerESDeleted:
    case libvlc_MediaPlayerESSelected:
        r.i2 = ev->u.media_player_es_changed.i_type;
        r.i = ev->u.media_player_es_changed.i_id;
        break;
    case libvlc_MediaPlayerRecordChanged:
        r.i2 = ev->u.media_player_record_changed.b_recording;
        // has_text tells a null string from an empty one, which text alone could not. The
        // characters are copied because the record outlives the callback.
        r.has_text = ev->u.media_player_record_changed.psz_file != nullptr;
        if (r.has_text)
            r.text = ev->u.media_player_record_changed.psz_file;
        break;
    case libvlc_MediaPlayerLoudnessChanged:
        r.i = ev->u.media_player_loudness_changed.i_date;
        r.f = ev->u.media_player_loudness_changed.f_momentary;
        break;
    case libvlc_MediaPlayerSourceError:
        r.i = ev->u.media_player_source_error.i_code;
        r.has_text = ev->u.media_player_source_error.psz_msg != nullptr;
        if (r.has_text)
            r.text = ev->u.media_player_source_error.psz_msg;
        break;
    case libvlc_MediaPlayerPrePositionChanged:
        r.f = ev->u.media_player_pre_position_changed.f_pre_position;
        break;
    case libvlc_MediaStateChanged: r.i = ev->u.media_state_changed.new_state; break;
    case libvlc_MediaParsedChanged: r.i = ev->u.media_parsed_changed.new_status; break;
    default: break;
    }
    // Asks for the state at the time of the event, and does so before taking the mutex, so no call
    // into libvlc is made with it held.
    if (self->mp_ != nullptr)
        r.state = libvlc_media_player_get_state(self->mp_);
    std::lock_guard<std::mutex> g(self->m_);
    self->events_.push_back(r);
    self->cv_.notify_all();
}

size_t EventRecorder::wait_for(int type, size_t from)
{
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
        // The list is searched before sleeping, so an event that came before the call is found at
        // once. After a wake-up the search starts over, since the new event may be of another
        // type.
        for (size_t i = from; i < events_.size(); i++)
            if (events_[i].type == type)
                return i;
        cv_.wait(g);
    }
}

std::vector<Recorded> EventRecorder::snapshot()
{
    std::lock_guard<std::mutex> g(m_);
    // Returns a copy, which the test can read without the lock while further events arrive.
    return events_;
}

size_t EventRecorder::count(int type)
{
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const Recorded &r : events_)
        n += r.type == type;
    return n;
}

std::vector<int> EventRecorder::types()
{
    std::lock_guard<std::mutex> g(m_);
    std::vector<int> t;
    for (const Recorded &r : events_)
        t.push_back(r.type);
    return t;
}

} // namespace vurtest
