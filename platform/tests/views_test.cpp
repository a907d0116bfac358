#include "platform/views.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/main_queue.h"
#include "platform/system_log.h"

using platform::Rect;
using platform::ViewStub;

namespace {

class ViewsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::main_queue().set_main_thread_here(); }
};

TEST_F(ViewsTest, LiveUntilTheLastRelease) {
    // Compared as a difference, so views alive from elsewhere do not matter.
    const std::size_t before = platform::live_view_count();
    ViewStub* v = ViewStub::create(Rect{10, 20, 640, 480});
    EXPECT_TRUE(platform::is_live_view(v));
    EXPECT_EQ(v->frame(), (Rect{10, 20, 640, 480}));
    // Bounds keep the size of the frame but start at the origin.
    EXPECT_EQ(v->bounds(), (Rect{0, 0, 640, 480}));
    v->retain();
    EXPECT_EQ(v->retain_count(), 2);
    v->release();
    EXPECT_TRUE(platform::is_live_view(v));
    EXPECT_EQ(platform::live_view_count(), before + 1);
    // The second release matches create, the first matched retain; only now does the view leave
    // the registry.
    v->release();
    EXPECT_FALSE(platform::is_live_view(v));
    EXPECT_EQ(platform::live_view_count(), before);
    // The pointer is stale here and is used only as a key; a dead view yields null instead of a
    // new reference.
    EXPECT_EQ(platform::retain_live_view(v), nullptr);

    int not_a_view = 0;
    EXPECT_FALSE(platform::is_live_view(&not_a_view));
    EXPECT_FALSE(platform::is_live_view(nullptr));
}

TEST_F(ViewsTest, RetainLiveViewTakesAReference) {
    ViewStub* v = ViewStub::create();
    const void* handle = v;  // as handed over by the host
    bool live_elsewhere = false;
    std::thread([&] { live_elsewhere = platform::is_live_view(handle); }).join();
    EXPECT_TRUE(live_elsewhere) << "lookups work from any thread";
    // Checks the handle and takes the reference in one call, so the caller never holds an unowned
    // pointer between the two steps.
    ViewStub* again = platform::retain_live_view(handle);
    ASSERT_EQ(again, v);
    EXPECT_EQ(v->retain_count(), 2);
    again->release();
    v->release();
    EXPECT_FALSE(platform::is_live_view(handle));
}

TEST_F(ViewsTest, InsertBelowGivesTheExpectedOrder) {
    ViewStub* host = ViewStub::create(Rect{0, 0, 800, 600});
    ViewStub* a = ViewStub::create();
    ViewStub* b = ViewStub::create();
    ViewStub* c = ViewStub::create();
    ViewStub* d = ViewStub::create();
    using Order = std::vector<ViewStub*>;

    ASSERT_TRUE(host->add_subview(a));
    ASSERT_TRUE(host->add_subview(b));
    EXPECT_EQ(host->subviews(), (Order{a, b}));
    ASSERT_TRUE(host->insert_subview_below(c, b));
    EXPECT_EQ(host->subviews(), (Order{a, c, b}));
    ASSERT_TRUE(host->insert_subview_below(d, nullptr));  // below everything
    EXPECT_EQ(host->subviews(), (Order{d, a, c, b}));
    // Starting from d, a, c, b, the view b is taken out and put in front of d, giving b, d, a, c.
    ASSERT_TRUE(host->insert_subview_below(b, d));  // a move within the host
    EXPECT_EQ(host->subviews(), (Order{b, d, a, c}));
    EXPECT_EQ(b->superview(), host);
    // One from create and one from the host; the move must not add a third.
    EXPECT_EQ(b->retain_count(), 2) << "the host holds one reference per subview";

    // Each refusal must leave the order as it was, which is checked after the three of them.
    EXPECT_FALSE(host->insert_subview_below(a, a));
    ViewStub* stranger = ViewStub::create();
    EXPECT_FALSE(host->insert_subview_below(a, stranger)) << "the sibling must be a subview";
    EXPECT_FALSE(a->add_subview(host)) << "a view cannot contain its ancestor";
    EXPECT_EQ(host->subviews(), (Order{b, d, a, c}));

    ASSERT_TRUE(c->remove_from_superview());
    EXPECT_EQ(host->subviews(), (Order{b, d, a}));
    EXPECT_EQ(c->superview(), nullptr);
    // The host's reference is gone and only the one from create remains. A second removal finds no
    // parent and reports false.
    EXPECT_EQ(c->retain_count(), 1);
    EXPECT_FALSE(c->remove_from_superview());

    // Moving a subview to another parent keeps exactly one reference for it.
    ASSERT_TRUE(stranger->add_subview(a));
    EXPECT_EQ(host->subviews(), (Order{b, d}));
    EXPECT_EQ(a->retain_count(), 2);

    // Drops the references from create. The view c is left out because it has no parent, so this
    // release would destroy it; it gets its own at the end.
    for (ViewStub* v : {a, b, d}) v->release();  // the parents keep them alive
    EXPECT_TRUE(platform::is_live_view(b));
    // Destroying the host drops b and d with it, while a survives because it now belongs to the
    // other parent.
    host->release();
    EXPECT_FALSE(platform::is_live_view(b));
    EXPECT_FALSE(platform::is_live_view(d));
    EXPECT_TRUE(platform::is_live_view(a));
    stranger->release();
    EXPECT_FALSE(platform::is_live_view(a));
    c->release();
}

TEST_F(ViewsTest, SubviewChangesOffTheMainThreadAreRefused) {
    ViewStub* host = ViewStub::create();
    ViewStub* child = ViewStub::create();
    ViewStub* other = ViewStub::create();
    ASSERT_TRUE(host->add_subview(child));

    platform::SystemLogCapture log;
    // All start as true, so a false afterwards must come from the call itself.
    bool added = true, inserted = true, removed = true;
    std::thread([&] {
        added = host->add_subview(other);
        inserted = host->insert_subview_below(other, child);
        removed = child->remove_from_superview();
    }).join();
    EXPECT_FALSE(added);
    EXPECT_FALSE(inserted);
    EXPECT_FALSE(removed);
    // One line for each of the three refused calls.
    EXPECT_EQ(log.count("off the main thread; refused"), 3u);
    EXPECT_EQ(host->subviews(), std::vector<ViewStub*>{child});
    // A refused call must not keep a reference to the view it was given.
    EXPECT_EQ(other->retain_count(), 1);

    // The host still holds the child after the first release; the host's own release, the last one
    // here, lets it go.
    for (ViewStub* v : {child, other, host}) v->release();
    EXPECT_FALSE(platform::is_live_view(child));
}

}  // namespace
