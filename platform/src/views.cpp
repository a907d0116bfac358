#include "platform/views.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "platform/main_queue.h"
#include "platform/system_log.h"

namespace platform {

// One mutex guards the set of live views and every view's fields, so that a
// lookup from any thread sees a consistent tree.
struct ViewStub::Registry {
    std::mutex mutex;
    std::unordered_set<const void*> live;

    static Registry& get() {
        // Never destroyed: outputs may look views up while the process exits.
        static Registry* r = new Registry;
        return *r;
    }

    static bool on_main_thread(const char* what) {
        if (MainQueue::get().is_main_thread()) return true;
        system_logf("view: %s called off the main thread; refused", what);
        return false;
    }

    // Detaches `v` from its superview; the caller owns the reference the
    // superview held.
    static void detach_locked(ViewStub* v) {
        ViewStub* sup = v->superview_;
        if (sup == nullptr) return;
        auto& subs = sup->subviews_;
        subs.erase(std::find(subs.begin(), subs.end(), v));
        v->superview_ = nullptr;
    }

    // Drops one reference; views whose count reaches 0 are appended to `dead`
    // (with the references they held on their subviews dropped too).
    void release_locked(ViewStub* v, std::vector<ViewStub*>& dead) {
        if (--v->refs_ > 0) return;
        live.erase(v);
        dead.push_back(v);
        std::vector<ViewStub*> subs;
        subs.swap(v->subviews_);
        for (ViewStub* s : subs) {
            s->superview_ = nullptr;
            release_locked(s, dead);
        }
    }

    ViewStub* retain_if_live(const void* p) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = live.find(p);
        if (it == live.end()) return nullptr;
        ViewStub* v = static_cast<ViewStub*>(const_cast<void*>(*it));
        ++v->refs_;
        return v;
    }

    // True when `v` is `ancestor` or lies below it.
    static bool within(const ViewStub* v, const ViewStub* ancestor) {
        for (const ViewStub* p = v; p != nullptr; p = p->superview_)
            if (p == ancestor) return true;
        return false;
    }
};

ViewStub* ViewStub::create(Rect frame) {
    ViewStub* v = new ViewStub;
    v->frame_ = frame;
    v->bounds_ = Rect{0, 0, frame.width, frame.height};
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.insert(v);
    return v;
}

void ViewStub::retain() {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++refs_;
}

void ViewStub::release() {
    Registry& r = Registry::get();
    std::vector<ViewStub*> dead;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.release_locked(this, dead);
    }
    for (ViewStub* v : dead) delete v;
}

int ViewStub::retain_count() const {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    return refs_;
}

Rect ViewStub::frame() const {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    return frame_;
}

void ViewStub::set_frame(Rect frame) {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    frame_ = frame;
    bounds_.width = frame.width;
    bounds_.height = frame.height;
}

Rect ViewStub::bounds() const {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    return bounds_;
}

void ViewStub::set_bounds(Rect bounds) {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    bounds_ = bounds;
}

std::vector<ViewStub*> ViewStub::subviews() const {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    return subviews_;
}

ViewStub* ViewStub::superview() const {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    return superview_;
}

bool ViewStub::add_subview(ViewStub* view) {
    if (view == nullptr || !Registry::on_main_thread("add_subview")) return false;
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (Registry::within(this, view)) {
        system_log("view: add_subview would make a view its own ancestor; refused");
        return false;
    }
    if (view->superview_ != nullptr) {
        Registry::detach_locked(view);  // keeps the reference, reused below
    } else {
        ++view->refs_;
    }
    subviews_.push_back(view);
    view->superview_ = this;
    return true;
}

bool ViewStub::insert_subview_below(ViewStub* view, ViewStub* sibling) {
    if (view == nullptr || view == sibling || !Registry::on_main_thread("insert_subview_below")) return false;
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (sibling != nullptr && sibling->superview_ != this) {
        system_log("view: insert_subview_below with a sibling that is not a subview; refused");
        return false;
    }
    if (Registry::within(this, view)) {
        system_log("view: insert_subview_below would make a view its own ancestor; refused");
        return false;
    }
    if (view->superview_ != nullptr) {
        Registry::detach_locked(view);
    } else {
        ++view->refs_;
    }
    auto pos = sibling == nullptr ? subviews_.begin() : std::find(subviews_.begin(), subviews_.end(), sibling);
    subviews_.insert(pos, view);
    view->superview_ = this;
    return true;
}

bool ViewStub::remove_from_superview() {
    if (!Registry::on_main_thread("remove_from_superview")) return false;
    Registry& r = Registry::get();
    std::vector<ViewStub*> dead;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (superview_ == nullptr) return false;
        Registry::detach_locked(this);
        r.release_locked(this, dead);
    }
    for (ViewStub* v : dead) delete v;
    return true;
}

bool is_live_view(const void* p) {
    ViewStub::Registry& r = ViewStub::Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.count(p) != 0;
}

ViewStub* retain_live_view(const void* p) {
    return ViewStub::Registry::get().retain_if_live(p);
}

std::size_t live_view_count() {
    ViewStub::Registry& r = ViewStub::Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.size();
}

}  // namespace platform
