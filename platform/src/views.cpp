/*
 * Keeps a reference-counted tree of views, tells whether a raw pointer still names a live one, and
 * renders a tree's layers into an 8-bit RGB picture. A view is in the live set from its creation
 * until its count reaches 0; a superview holds one reference on each subview. Changes to the tree
 * are refused off the main thread, while lookups, counting and geometry work from any. Embedding
 * drawables follow the same live-set scheme with a separate mutex. Snapshots read the tree through
 * the public getters, blend in linear light and encode at the end.
 */
#include "platform/views.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "platform/main_queue.h"
#include "platform/quartzcore.h"
#include "platform/system_log.h"

namespace platform {

// One mutex guards the set of live views and every view's fields, so that a
// lookup from any thread sees a consistent tree.
struct ViewStub::Registry {
    std::mutex mutex;
    // Plain addresses, so a pointer of unknown origin can be looked up without being dereferenced.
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
        // Relies on v being in the list, as erase must not get end(). That holds because
        // superview_ and the parent's subviews_ change together under the mutex.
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
        // Takes the list away from v first, so the recursion works on a local copy and the dead
        // view keeps no pointers to its subviews.
        subs.swap(v->subviews_);
        // A subview with count 1 dies along with v. One that somebody else retained, with count 2,
        // drops to 1 and lives on without a superview.
        for (ViewStub* s : subs) {
            s->superview_ = nullptr;
            release_locked(s, dead);
        }
    }

    // Lookup and increment share one lock, so the view can't die between them. The caller owes a
    // release() for a non-null result.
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
        // Needs the mutex held. The walk ends at a root because the insertions refuse cycles.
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
    // Inserted after the fields are set, so a lookup from another thread doesn't find a
    // half-filled view.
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
    // Deleted after the mutex is let go, because destroying a view's layer or observer may run
    // code that takes it again. The list can include this view, so no member may be touched from
    // here on.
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

// Resizes the bounds but keeps their origin: bounds of (5, 5, 10, 10) become (5, 5, 40, 30) with a
// 40x30 frame.
void ViewStub::set_frame(Rect frame) {
    Registry& r = Registry::get();
    std::shared_ptr<FrameObserver> observer;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        frame_ = frame;
        bounds_.width = frame.width;
        bounds_.height = frame.height;
        observer = frame_observer_;
    }
    // Called without the mutex, which isn't recursive, so the observer may use the view's getters.
    // The shared pointer keeps the observer alive even if it is replaced during the call.
    if (observer && *observer) (*observer)(frame);
}

void ViewStub::set_layer(std::shared_ptr<MetalLayer> layer) {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    layer_ = std::move(layer);
}

std::shared_ptr<MetalLayer> ViewStub::layer() const {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    return layer_;
}

void ViewStub::set_frame_observer(FrameObserver observer) {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    // An empty function is stored as null, which turns notification off.
    frame_observer_ = observer ? std::make_shared<FrameObserver>(std::move(observer)) : nullptr;
}

Rect ViewStub::bounds() const {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    return bounds_;
}

// Leaves the frame as it is and doesn't call the frame observer.
void ViewStub::set_bounds(Rect bounds) {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    bounds_ = bounds;
}

// Returns a copy of the list without adding references, so the pointers are good only while
// something else keeps those views alive.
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
    // Also catches a view added to itself, as within() starts at its first argument. If A holds B,
    // adding A to B is refused here.
    if (Registry::within(this, view)) {
        system_log("view: add_subview would make a view its own ancestor; refused");
        return false;
    }
    if (view->superview_ != nullptr) {
        Registry::detach_locked(view);  // keeps the reference, reused below
    } else {
        ++view->refs_;
    }
    // The end of the list is drawn last and so on top. Adding a view that is already a subview
    // here moves it to the top.
    subviews_.push_back(view);
    view->superview_ = this;
    return true;
}

bool ViewStub::insert_subview_below(ViewStub* view, ViewStub* sibling) {
    // A view can't be its own sibling: it would be detached first and then not be found as the
    // insertion point.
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
    // Searched after the detach, which may have shifted the list. Moving c below b in [a, b, c]
    // first leaves [a, b], then finds b at 1 and gives [a, c, b]. A null sibling means the bottom.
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
        // The superview's reference passes to this call, and the release below drops it. If it was
        // the last one, the view is among those deleted, so the caller needs a reference of its
        // own to go on using it.
        Registry::detach_locked(this);
        r.release_locked(this, dead);
    }
    for (ViewStub* v : dead) delete v;
    return true;
}

// The answer can be outdated as soon as the lock is released; retain_live_view is the call for
// using the view afterwards.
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

namespace {
struct DrawableRegistry {
    std::mutex mutex;
    std::unordered_set<const void*> live;
    static DrawableRegistry& get() {
        static DrawableRegistry* r = new DrawableRegistry;
        return *r;
    }
};
}  // namespace

EmbeddingDrawable* EmbeddingDrawable::create(Handler add, Handler remove) {
    auto* d = new EmbeddingDrawable(std::move(add), std::move(remove));
    DrawableRegistry& r = DrawableRegistry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.insert(d);
    return d;
}

void EmbeddingDrawable::retain() {
    DrawableRegistry& r = DrawableRegistry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++refs_;
}

void EmbeddingDrawable::release() {
    DrawableRegistry& r = DrawableRegistry::get();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (--refs_ > 0) return;
        // Taken out of the set under the lock that saw the count reach 0, so
        // retain_embedding_drawable can't revive a drawable about to be deleted.
        r.live.erase(this);
    }
    delete this;
}

void EmbeddingDrawable::addVoutSubview(ViewStub* v) const {
    // An empty handler is skipped. No registry lock is held here, so the handler may retain or
    // release drawables.
    if (add_) add_(v);
}

void EmbeddingDrawable::removeVoutSubview(ViewStub* v) const {
    if (remove_) remove_(v);
}

EmbeddingDrawable* retain_embedding_drawable(const void* p) {
    DrawableRegistry& r = DrawableRegistry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.live.count(p) == 0) return nullptr;
    auto* d = static_cast<EmbeddingDrawable*>(const_cast<void*>(p));
    ++d->refs_;
    return d;
}

namespace {

// Linear-light canvas the snapshot draws into.
struct Canvas {
    int w, h;
    std::vector<float> px;  // 3 per pixel
};

void draw_layer(Canvas& c, const MetalLayer::Presented& p, Rect at) {
    const metal::Texture& t = *p.texture;
    // Rounds down, also below zero: -0.5 becomes -1, where a plain cast would give 0.
    const int x0 = static_cast<int>(std::floor(at.x)), y0 = static_cast<int>(std::floor(at.y));
    const int dw = static_cast<int>(at.width), dh = static_cast<int>(at.height);
    if (dw <= 0 || dh <= 0) return;
    metal::SamplerDescriptor sd;
    sd.minFilter = sd.magFilter = metal::SamplerFilter::Linear;
    const metal::SamplerState sampler(sd);
    // At equal size the texels are read directly, so the picture isn't softened by the filter.
    const bool same = static_cast<std::size_t>(dw) == t.width() && static_cast<std::size_t>(dh) == t.height();
    for (int y = 0; y < dh; ++y) {
        const int cy = y0 + y;
        if (cy < 0 || cy >= c.h) continue;
        for (int x = 0; x < dw; ++x) {
            const int cx = x0 + x;
            if (cx < 0 || cx >= c.w) continue;
            // Scaled sampling uses pixel centres in 0..1 coordinates: x = 0 of a width of 4 gives
            // 0.125.
            const metal::Float4 s = same ? t.read(static_cast<std::size_t>(x), static_cast<std::size_t>(y))
                                         : sampler.sample(t, (x + 0.5f) / dw, (y + 0.5f) / dh);
            const float in[3] = {s.x, s.y, s.z};
            float lin[3];
            Compositor::to_linear(p.colorspace, p.edr, in, lin);
            const float a = std::clamp(s.w, 0.0f, 1.0f);
            // Rows lie one after another: in a canvas 10 wide, pixel (2, 1) starts at (1 * 10 + 2)
            // * 3 = 36.
            float* d = &c.px[(static_cast<std::size_t>(cy) * c.w + cx) * 3];
            // Mixes by alpha in linear light: 0.8 with alpha 0.25 over 0.4 gives 0.2 + 0.3 = 0.5.
            for (int i = 0; i < 3; ++i) d[i] = lin[i] * a + d[i] * (1.0f - a);
        }
    }
}

// Draws a view before its subviews, and those in list order, so later ones cover earlier ones. ox
// and oy are the view's place on the canvas, the sum of the frame origins on the way down. Each
// getter locks by itself, so the tree must stay unchanged during the walk.
void draw_tree(Canvas& c, ViewStub* v, double ox, double oy) {
    if (auto layer = v->layer()) {
        MetalLayer::Presented p = layer->lastPresented();
        const Rect b = v->bounds();
        // Without a presented picture the view is transparent, but its subviews are still drawn.
        if (p.texture) draw_layer(c, p, Rect{ox, oy, b.width, b.height});
    }
    for (ViewStub* s : v->subviews()) {
        const Rect f = s->frame();
        draw_tree(c, s, ox + f.x, oy + f.y);
    }
}

}  // namespace

ViewSnapshot snapshot_view(ViewStub* view) {
    ViewSnapshot out;
    if (view == nullptr) return out;
    const Rect b = view->bounds();
    // Drops fractions: a width of 640.7 gives 640 pixels. An empty canvas returns the default
    // snapshot.
    Canvas c{static_cast<int>(b.width), static_cast<int>(b.height), {}};
    if (c.w <= 0 || c.h <= 0) return out;
    c.px.assign(static_cast<std::size_t>(c.w) * c.h * 3, 0.0f);
    // Starts at 0, 0 whatever the view's frame says, so its place in its own superview doesn't
    // matter.
    draw_tree(c, view, 0, 0);
    out.width = c.w;
    out.height = c.h;
    out.rgb.resize(c.px.size());
    for (std::size_t i = 0; i < c.px.size(); ++i) out.rgb[i] = Compositor::srgb8(c.px[i]);
    return out;
}

}  // namespace platform
