/*
 * Builds headless players for tests and collects what they do on two paths: the player's own
 * callback feeds Recorder, while EngineTap listens to libvlc directly on the handle that
 * media_player_of digs out. Both static callbacks get their object back from the user data
 * pointer, append under its mutex and notify, which wakes a test thread blocked in one of the
 * waits.
 */
#include "player_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <vur/vur.h>

#include "player_internal.h"

namespace playertest {

std::string media_path(const std::string& name) { return std::string(TOLVANPLAYER_MEDIA_DIR) + "/" + name; }

std::unique_ptr<CTolvanPlayer> make_player(std::vector<const char*> extra) {
    std::vector<const char*> args = {"--aout=adummy", "--vout=vdummy", "--no-video-title-show", "--quiet"};
    // Extra options follow the defaults, so the defaults keep their places at the front of the
    // argument list.
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<CTolvanPlayer>(static_cast<int>(args.size()), args.data());
}

libvlc_media_player_t* media_player_of(CTolvanPlayer& player) {
    CTolvanPlayerPrivate* priv = CTolvanPlayerAccess::priv(&player);
    return priv != nullptr ? priv->mediaPlayer.load() : nullptr;
}

void Recorder::callback(const char* name, int state, CTolvanPlayer* player, void* userData, CTolvanPlayerEvent* event) {
    auto* self = static_cast<Recorder*>(userData);
    Report r;
    r.name = name != nullptr ? name : "(null)";
    r.state = state;
    if (event != nullptr) {
        r.event = *event;
        r.hasMsg = event->msg != nullptr;
        if (r.hasMsg) r.msg = event->msg;
        r.event.msg = nullptr;  // the engine's text does not outlive the call
    }
    r.thread = std::this_thread::get_id();
    r.player = player;
    // The report is complete before the lock is taken, so waiting readers are held up only for the
    // append.
    std::lock_guard<std::mutex> g(self->m_);
    self->reports_.push_back(std::move(r));
    self->cv_.notify_all();
}

std::vector<Report> Recorder::reports() const {
    std::lock_guard<std::mutex> g(m_);
    return reports_;
}

size_t Recorder::size() const {
    std::lock_guard<std::mutex> g(m_);
    return reports_.size();
}

int Recorder::count(int state) const {
    return count_if([state](const Report& r) { return r.state == state; });
}

int Recorder::count_if(const std::function<bool(const Report&)>& pred) const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(std::count_if(reports_.begin(), reports_.end(), pred));
}

bool Recorder::wait(const std::function<bool(const std::vector<Report>&)>& pred, std::chrono::seconds deadline) const {
    std::unique_lock<std::mutex> g(m_);
    // pred runs with m_ held, so it must look only at the vector it is given; calling count() or
    // reports() on this recorder would lock the mutex twice. Reports that arrived before the wait
    // count too.
    return cv_.wait_for(g, deadline, [&] { return pred(reports_); });
}

void Recorder::clear() {
    std::lock_guard<std::mutex> g(m_);
    reports_.clear();
}

// mp must outlive the tap, because the destructor uses it again to detach.
EngineTap::EngineTap(libvlc_media_player_t* mp, std::vector<int> types) : mp_(mp), types_(std::move(types)) {
    libvlc_event_manager_t* em = libvlc_media_player_event_manager(mp_);
    for (int t : types_) libvlc_event_attach(em, static_cast<libvlc_event_type_t>(t), &EngineTap::on_event, this);
}

EngineTap::~EngineTap() {
    libvlc_event_manager_t* em = libvlc_media_player_event_manager(mp_);
    // libvlc matches a listener by type, function and user data, so these must equal the values
    // attached.
    for (int t : types_) libvlc_event_detach(em, static_cast<libvlc_event_type_t>(t), &EngineTap::on_event, this);
}

void EngineTap::on_event(const libvlc_event_t* event, void* data) {
    auto* self = static_cast<EngineTap*>(data);
    std::lock_guard<std::mutex> g(self->m_);
    self->seen_.push_back(event->type);
    // The latest count replaces the old one, so wait_vout misses an output that opened and closed
    // before it looked.
    if (event->type == libvlc_MediaPlayerVout) self->vouts_ = event->u.media_player_vout.new_count;
    self->cv_.notify_all();
}

int EngineTap::count(int type) const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), type));
}

// Counts from construction on, as seen_ is never emptied: after one earlier event, times = 2 needs
// just one more.
bool EngineTap::wait(int type, int times, std::chrono::seconds deadline) const {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, deadline,
                        [&] { return std::count(seen_.begin(), seen_.end(), type) >= times; });
}

bool EngineTap::wait_vout(std::chrono::seconds deadline) const {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, deadline, [&] { return vouts_ > 0; });
}

// Order and repeats survive: states 1, 2, 1, 3 without 2 give 1, 1, 3.
std::vector<int> states_without(const std::vector<Report>& reports, std::vector<int> leftOut) {
    std::vector<int> out;
    for (const auto& r : reports) {
        if (std::find(leftOut.begin(), leftOut.end(), r.state) == leftOut.end()) out.push_back(r.state);
    }
    return out;
}

}  // namespace playertest
