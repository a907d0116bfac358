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
#include <vector>

#include "platform/export.h"

namespace platform {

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
};

// True when `p` points to a view that has not been destroyed.
PLATFORM_API bool is_live_view(const void* p);
// The view `p` with one more reference when it is live, else null.
PLATFORM_API ViewStub* retain_live_view(const void* p);
// Number of live views.
PLATFORM_API std::size_t live_view_count();

}  // namespace platform
