// Views with layers, embedding drawables, snapshots; the sysctl table and the
// machine identity.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/machine.h"
#include "platform/main_queue.h"
#include "platform/quartzcore.h"
#include "platform/sysctl.h"
#include "platform/views.h"

using platform::Rect;
using platform::ViewStub;
namespace mtl = platform::metal;

namespace {

// Names the test's own thread as the main thread before each test. Subview changes are refused on
// other threads, and the main queue is drained here.
class ViewsLayerTest : public ::testing::Test {
protected:
    void SetUp() override { platform::main_queue().set_main_thread_here(); }
};

// A layer of w x h that has presented one frame of a flat BGRA colour.
platform::MetalLayerPtr flat_layer(double w, double h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    auto layer = platform::MetalLayer::create();
    // Set before a drawable is taken, because the loops below fill whatever size the drawable's
    // texture has.
    layer->setDrawableSize({w, h});
    auto d = layer->nextDrawable();
    for (std::size_t y = 0; y < d->texture()->height(); ++y)
        for (std::size_t x = 0; x < d->texture()->width(); ++x)
            d->texture()->write(x, y, {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f});
    // The snapshot shows a layer's presented frame, so the pixels must be written before this
    // call.
    d->present();
    return layer;
}

TEST_F(ViewsLayerTest, ViewHoldsItsLayerAndReportsFrameChanges) {
    ViewStub* v = ViewStub::create(Rect{0, 0, 10, 10});
    EXPECT_EQ(v->layer(), nullptr);
    auto layer = platform::MetalLayer::create();
    v->set_layer(layer);
    EXPECT_EQ(v->layer(), layer);
    Rect seen;
    // Installed before the frame changes, so that the observer sees the new rectangle. It refers
    // to a local, and no frame change follows once that local is gone.
    v->set_frame_observer([&](Rect r) { seen = r; });
    v->set_frame(Rect{5, 6, 320, 240});
    EXPECT_EQ(seen, (Rect{5, 6, 320, 240}));
    v->release();
}

TEST_F(ViewsLayerTest, EmbeddingDrawableHandlersRunWhereTheyAreCalled) {
    std::thread::id add_thread, remove_thread;
    ViewStub* got = nullptr;
    auto* d = platform::EmbeddingDrawable::create(
        [&](ViewStub* v) {
            add_thread = std::this_thread::get_id();
            got = v;
        },
        [&](ViewStub*) { remove_thread = std::this_thread::get_id(); });
    // The remove handler is optional, and the drawable reports which of the two calls it answers.
    auto* only_add = platform::EmbeddingDrawable::create([](ViewStub*) {});
    EXPECT_TRUE(only_add->answers_add_vout_subview());
    EXPECT_FALSE(only_add->answers_remove_vout_subview());

    ViewStub* v = ViewStub::create();
    // An output thread queues both calls on the main queue.
    std::thread([&] {
        // The reference taken here keeps the drawable alive until the queued blocks have used it,
        // after this thread has ended.
        platform::EmbeddingDrawable* held = platform::retain_embedding_drawable(d);
        ASSERT_EQ(held, d);
        platform::main_queue().async([held, v] { held->addVoutSubview(v); });
        // Relies on the main queue's order: the release in this block must come after the add
        // block, which uses the same pointer.
        platform::main_queue().async([held, v] {
            held->removeVoutSubview(v);
            held->release();
        });
    }).join();
    // Nothing has run yet: this call drains the queue on the test's thread. A default thread id
    // means that the remove handler has not been called.
    EXPECT_TRUE(platform::main_queue().run_until([&] { return remove_thread != std::thread::id(); },
                                                 std::chrono::seconds(5)));
    EXPECT_EQ(add_thread, std::this_thread::get_id());
    EXPECT_EQ(remove_thread, std::this_thread::get_id());
    EXPECT_EQ(got, v);
    EXPECT_EQ(platform::retain_embedding_drawable(v), nullptr) << "a view is not an embedding drawable";
    d->release();
    // The queued block gave back its reference and the line above dropped the last one, so the
    // address is no longer recognised.
    EXPECT_EQ(platform::retain_embedding_drawable(d), nullptr);
    only_add->release();
    v->release();
}

TEST_F(ViewsLayerTest, SnapshotCompositesInOrderAndScales) {
    ViewStub* root = ViewStub::create(Rect{0, 0, 40, 20});
    ViewStub* back = ViewStub::create(Rect{0, 0, 40, 20});
    ViewStub* front = ViewStub::create(Rect{20, 0, 20, 20});
    // The back layer is 4 x 2 pixels, scaled up to 40 x 20.
    back->set_layer(flat_layer(4, 2, 255, 0, 0));
    // Alpha 128 of 255 is about 0.502, which leaves 0.498 for the red behind it.
    front->set_layer(flat_layer(20, 20, 0, 0, 255, 128));
    root->add_subview(back);
    root->add_subview(front);
    const platform::ViewSnapshot s = platform::snapshot_view(root);
    ASSERT_EQ(s.width, 40);
    ASSERT_EQ(s.height, 20);
    // Rows are packed with three bytes per pixel: (30, 10) starts at byte (10 * 40 + 30) * 3 =
    // 1290.
    auto px = [&](int x, int y) { return &s.rgb[(y * 40 + x) * 3]; };
    // Left half: red, scaled. Right half: half-transparent blue over red,
    // mixed in linear light (0.498 of each) and encoded as sRGB: 188.
    EXPECT_EQ(px(5, 10)[0], 255);
    EXPECT_EQ(px(5, 10)[2], 0);
    EXPECT_NEAR(px(30, 10)[0], 188, 1);
    EXPECT_EQ(px(30, 10)[1], 0);
    EXPECT_NEAR(px(30, 10)[2], 188, 1);

    // With the order reversed the opaque red covers everything.
    front->remove_from_superview();
    // Inserting below back makes the order front, back, so back is now drawn last.
    root->insert_subview_below(front, back);
    const platform::ViewSnapshot s2 = platform::snapshot_view(root);
    EXPECT_EQ(s2.rgb[(10 * 40 + 30) * 3 + 0], 255);
    EXPECT_EQ(s2.rgb[(10 * 40 + 30) * 3 + 2], 0);
    // The root holds its own references to both subviews, so these releases drop only the ones
    // from create.
    back->release();
    front->release();
    root->release();
}

TEST(Sysctl, SeededBrandUnsetKeysAndShortBuffers) {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model;
    // Takes the first "model name" line, since the file repeats it per processor. Where there is
    // none, model stays empty and the brand check is skipped.
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 1);
            model.erase(0, model.find_first_not_of(" \t"));
            break;
        }
    char buf[256];
    std::size_t len = sizeof buf;
    if (!model.empty()) {
        ASSERT_EQ(platform::sysctlbyname("machdep.cpu.brand_string", buf, &len, nullptr, 0), 0);
        EXPECT_EQ(std::string(buf), model);
        // The returned length counts the terminating NUL.
        EXPECT_EQ(len, model.size() + 1);
    }
    // The call overwrites len with the size it used, so the full capacity is set again before each
    // new query.
    len = sizeof buf;
    // Cleared so that the ENOENT below can only come from this call.
    errno = 0;
    EXPECT_EQ(platform::sysctlbyname("hw.model", buf, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);

    platform::sysctl_set("test.key", "Apple M2 Pro");
    char small[8];
    // The value has 12 characters plus the NUL, so 8 bytes cannot hold it. The call fails but
    // still reports 13 through len, which lets a caller retry with enough room.
    len = sizeof small;
    EXPECT_EQ(platform::sysctlbyname("test.key", small, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(len, 13u) << "the size it needs";
    // Exactly the reported size must be enough.
    len = 13;
    EXPECT_EQ(platform::sysctlbyname("test.key", buf, &len, nullptr, 0), 0);
    EXPECT_STREQ(buf, "Apple M2 Pro");
    // The table is shared by the process, so the key is taken out again, which also shows that a
    // removed key is unknown.
    platform::sysctl_remove("test.key");
    EXPECT_EQ(platform::sysctlbyname("test.key", buf, &len, nullptr, 0), -1);
}

TEST(Machine, MetalDeviceNameDefaultsToTheCpuRenderer) {
    EXPECT_EQ(platform::metal_device_name(), "Tolvan CPU renderer");
    platform::set_metal_device_name("Apple M1");
    // The name is read through a device requested after the change, which shows that the override
    // reaches the renderer.
    EXPECT_EQ(mtl::Device::createSystemDefaultDevice()->name(), "Apple M1");
    platform::set_metal_device_name("");
    EXPECT_EQ(mtl::Device::createSystemDefaultDevice()->name(), "Tolvan CPU renderer");
}

}  // namespace
