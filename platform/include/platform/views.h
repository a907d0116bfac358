// Stand-ins for the host's views: reference-counted objects with bounds and an
// ordered list of subviews (index 0 is the back-most), plus a registry that
// tells whether a pointer is a live view.
//
// Views are created by tests and by the test host; the player only passes
// their pointers on. Subview changes are made on the main thread only (see
// MainQueue::is_main_thread); elsewhere they are refused with a system-log
// line. The registry lookups may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <atomic>

#include "platform/export.h"

namespace platform {

class MetalLayer;

// Posted by tests on the default centre when the screens change.
inline constexpr const char* kScreenParametersNotification = "NSApplicationDidChangeScreenParametersNotification";

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

class PLATFORM_API ViewStub {
public:
    // A new live view with one reference, owned by the caller.
    static ViewStub* create(Rect frame = {});

    void retain();
    // Drops one reference; the last one destroys the view, which releases
    // its subviews.
    void release();
    int retain_count() const;

    Rect frame() const;
    // Sets the frame; the bounds take its size at origin 0.
    void set_frame(Rect frame);
    Rect bounds() const;
    void set_bounds(Rect bounds);

    // A view holds a reference to each of its subviews.
    std::vector<ViewStub*> subviews() const;
    ViewStub* superview() const;

    // Appends `view` on top (removing it from any previous superview first).
    bool add_subview(ViewStub* view);
    // Inserts `view` just below `sibling`, a subview of this view; a null
    // sibling puts it below all subviews.
    bool insert_subview_below(ViewStub* view, ViewStub* sibling);
    bool remove_from_superview();

    // The Core Animation layer the view shows (the video view holds one).
    // Backing scale 1: the layer's pixels map 1:1 to the view's points.
    void set_layer(std::shared_ptr<MetalLayer> layer);
    std::shared_ptr<MetalLayer> layer() const;

    // Called on the setting thread after every set_frame() with the new
    // frame (MetalKit's drawable-size change follows it). One observer.
    using FrameObserver = std::function<void(Rect)>;
    void set_frame_observer(FrameObserver observer);

    struct Registry;

private:
    ViewStub() = default;
    ~ViewStub() = default;
    ViewStub(const ViewStub&) = delete;
    ViewStub& operator=(const ViewStub&) = delete;

    // Guarded by the registry's mutex.
    int refs_ = 1;
    Rect frame_, bounds_;
    ViewStub* superview_ = nullptr;
    std::vector<ViewStub*> subviews_;
    std::shared_ptr<MetalLayer> layer_;
    std::shared_ptr<FrameObserver> frame_observer_;
};

// True when `p` points to a view that has not been destroyed.
PLATFORM_API bool is_live_view(const void* p);
// The view `p` with one more reference when it is live, else null.
PLATFORM_API ViewStub* retain_live_view(const void* p);
// Number of live views.
PLATFORM_API std::size_t live_view_count();

// A drawable that is not a view but embeds the video view itself, through
// optional addVoutSubview/removeVoutSubview handlers (run on the main
// thread by whoever calls them). Reference-counted and registered like views.
class PLATFORM_API EmbeddingDrawable {
public:
    using Handler = std::function<void(ViewStub* video_view)>;
    // One reference, owned by the caller. An empty handler means the drawable
    // does not answer that message.
    static EmbeddingDrawable* create(Handler add_vout_subview, Handler remove_vout_subview = {});
    void retain();
    void release();

    bool answers_add_vout_subview() const { return static_cast<bool>(add_); }
    bool answers_remove_vout_subview() const { return static_cast<bool>(remove_); }
    void addVoutSubview(ViewStub* v) const;
    void removeVoutSubview(ViewStub* v) const;

private:
    friend EmbeddingDrawable* retain_embedding_drawable(const void* p);
    EmbeddingDrawable(Handler add, Handler remove) : add_(std::move(add)), remove_(std::move(remove)) {}
    ~EmbeddingDrawable() = default;
    std::atomic<int> refs_{1};
    Handler add_, remove_;
};

// The drawable `p` with one more reference when it is a live embedding
// drawable, else null.
PLATFORM_API EmbeddingDrawable* retain_embedding_drawable(const void* p);

// What a view shows on an SDR or EDR screen, as 8-bit sRGB (RGB, rows top
// down): the subtree composited with index 0 back-most, each layer's last
// presented drawable drawn at its view's frame, scaled bilinearly when the
// sizes differ, straight alpha over black, through the compositor.
struct ViewSnapshot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
PLATFORM_API ViewSnapshot snapshot_view(ViewStub* view);

}  // namespace platform
