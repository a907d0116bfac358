// Core Animation layer and the compositor's known answers.
#include "platform/quartzcore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/main_queue.h"
#include "platform/system_log.h"

using platform::ColorSpaceKind;
using platform::Compositor;
using platform::Screen;
namespace mtl = platform::metal;

namespace {

// PQ signals of 100, 203 and 1000 nits (ST 2084's inverse EOTF).
constexpr float kPQ100 = 0.5080784f, kPQ203 = 0.5806889f, kPQ1000 = 0.7518271f;

// Sends an equal signal through all three channels and returns the green one. The channels must
// stay equal, since a change of primaries with a common white keeps grey neutral.
float linear_grey(ColorSpaceKind cs, bool edr, float signal) {
    const float in[3] = {signal, signal, signal};
    float out[3];
    Compositor::to_linear(cs, edr, in, out);
    EXPECT_NEAR(out[0], out[1], 1e-3);
    EXPECT_NEAR(out[1], out[2], 1e-3);
    return out[1];
}

TEST(Compositor, KnownAnswersOnAnSdrScreen) {
    // The headroom is a static setting shared by the tests, so each test that depends on it sets
    // it first.
    Screen::set_edr_headroom(1.0);
    // 100 nits = 0.4926 of reference white: sRGB 1.055 * 0.4926^(1/2.4) - 0.055 = 0.7305 -> 186.
    EXPECT_EQ(Compositor::srgb8(linear_grey(ColorSpaceKind::BT2020_PQ, false, kPQ100)), 186);
    // Linear 1.0 stands for the reference white of 203 nits, so 100 nits come out as 100 / 203 =
    // 0.4926.
    EXPECT_NEAR(linear_grey(ColorSpaceKind::BT2020_PQ, false, kPQ100), 100.0 / 203, 1e-3);
    // 203 nits is exactly reference white, the highest 8-bit level.
    EXPECT_EQ(Compositor::srgb8(linear_grey(ColorSpaceKind::BT2020_PQ, false, kPQ203)), 255);
    // HLG 75 %: scene light 0.26496, 1000 * 0.26496^1.2 = 203 nits.
    EXPECT_NEAR(linear_grey(ColorSpaceKind::BT2020_HLG, false, 0.75f), 1.0, 2e-3);
    // HLG 50 %: 1/12 scene light, 50.7 nits.
    EXPECT_NEAR(linear_grey(ColorSpaceKind::BT2020_HLG, false, 0.5f), 0.2497, 5e-4);
    // The same value as with BT.2020, because the primaries make no difference to a grey.
    EXPECT_NEAR(linear_grey(ColorSpaceKind::DisplayP3_HLG, false, 0.5f), 0.2497, 5e-4);
    // Device RGB is shown unchanged: every 8-bit level comes back.
    for (int level = 0; level < 256; ++level) {
        const float v = level / 255.0f;
        const float in[3] = {v, v, v};
        float out[3];
        Compositor::to_linear(ColorSpaceKind::DeviceRGB, false, in, out);
        // An assertion, so the loop stops at the first wrong level instead of reporting up to 256.
        ASSERT_EQ(Compositor::srgb8(out[0]), level);
    }
    // sRGB encoding points.
    EXPECT_EQ(Compositor::srgb8(0.0f), 0);
    // 1.055 * 0.2159^(1/2.4) - 0.055 = 0.502, and 0.502 * 255 = 128.
    EXPECT_EQ(Compositor::srgb8(0.2159f), 128);
    // Values above white clip instead of wrapping round in 8 bits.
    EXPECT_EQ(Compositor::srgb8(4.0f), 255);
}

TEST(Compositor, EdrClipsAtTheScreensHeadroom) {
    // The 1000 nit signal is 1000 / 203 = 4.926 times reference white. Without EDR it clips at 1
    // even with headroom 8; with EDR it clips at 4, passes whole at 8, and clips at 1 when the
    // screen has no headroom.
    const struct {
        bool edr;
        double headroom;
        float want;
    } cases[] = {{false, 8.0, 1.0f}, {true, 4.0, 4.0f}, {true, 8.0, 1000.0f / 203}, {true, 1.0, 1.0f}};
    for (const auto& c : cases) {
        Screen::set_edr_headroom(c.headroom);
        EXPECT_NEAR(linear_grey(ColorSpaceKind::BT2020_PQ, c.edr, kPQ1000), c.want, 2e-3)
            << "edr " << c.edr << " headroom " << c.headroom;
    }
    // Put back so that a later test doesn't inherit the last case's headroom.
    Screen::set_edr_headroom(1.0);
}

TEST(Compositor, Bt2020PrimariesGoToBt709) {
    // Pure BT.2020 green at reference white: BT.709 needs negative red and
    // blue for it, clipped to 0; green grows beyond 1 (1.1329) and clips.
    const float in[3] = {0, kPQ203, 0};
    float out[3];
    // With EDR on, a headroom of 2 leaves room for 1.1329; at 1.0 the green check below would see
    // 1.
    Screen::set_edr_headroom(2.0);
    Compositor::to_linear(ColorSpaceKind::BT2020_PQ, true, in, out);
    // An exact comparison works here because clipping gives 0 itself, not a value near it.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[1], 1.1329, 2e-3);
    EXPECT_EQ(out[2], 0.0f);
    Screen::set_edr_headroom(1.0);
}

class LayerTest : public ::testing::Test {
protected:
    // Layer setters are refused off the main thread, so the thread that runs the test is declared
    // to be it before each test.
    void SetUp() override { platform::main_queue().set_main_thread_here(); }
};

TEST_F(LayerTest, SettersOffTheMainThreadAreRefusedAndCounted) {
    auto layer = platform::MetalLayer::create();
    platform::SystemLogCapture log;
    // The counter is static and may already hold refusals from other tests, so the check below
    // uses the difference.
    const uint64_t before = platform::MetalLayer::refused_setter_count();
    // Joined at once, so both refusals are counted and logged before the checks read them.
    std::thread([&] {
        layer->setPixelFormat(mtl::PixelFormat::RGBA16Float);
        layer->setWantsExtendedDynamicRangeContent(true);
        EXPECT_EQ(layer->pixelFormat(), mtl::PixelFormat::BGRA8Unorm);  // reading is fine anywhere
    }).join();
    EXPECT_EQ(platform::MetalLayer::refused_setter_count() - before, 2u);
    EXPECT_EQ(log.count("off the main thread"), 2u);
    EXPECT_FALSE(layer->wantsExtendedDynamicRangeContent());
}

TEST_F(LayerTest, NoDrawableForAnEmptySize) {
    // Sizes of a view without usable bounds: none gives a drawable (nor a
    // texture of a nonsense size), and a usable size afterwards does.
    const double nan = std::nan(""), inf = INFINITY;
    // NaN is false in every ordered comparison, so a test such as width <= 0 would let it pass. A
    // width of 0.5 is positive but holds no whole pixel.
    const platform::MetalLayer::Size empty[] = {{0, 0},   {0, 16},   {32, 0},   {0.5, 16}, {-32, 16}, {32, -16},
                                                {nan, nan}, {nan, 16}, {32, nan}, {inf, 16}, {32, -inf}};
    auto layer = platform::MetalLayer::create();
    for (const auto& size : empty) {
        layer->setDrawableSize(size);
        EXPECT_EQ(layer->nextDrawable(), nullptr) << size.width << " x " << size.height;
    }
    // The same layer as above, which shows that a refused size leaves no lasting damage.
    layer->setDrawableSize({32, 16});
    auto d = layer->nextDrawable();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->texture()->width(), 32u);
    EXPECT_EQ(d->texture()->height(), 16u);
}

TEST_F(LayerTest, NextDrawableFollowsThePixelFormatAndPresentsCount) {
    auto layer = platform::MetalLayer::create();
    EXPECT_EQ(layer->nextDrawable(), nullptr) << "no drawable while the size is empty";
    layer->setDrawableSize({32, 16});
    // A new format applies from the next drawable on, without setting the size again.
    for (auto f : {mtl::PixelFormat::BGRA8Unorm, mtl::PixelFormat::RGBA16Float, mtl::PixelFormat::RGB10A2Unorm}) {
        layer->setPixelFormat(f);
        auto d = layer->nextDrawable();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->texture()->pixelFormat(), f);
        EXPECT_EQ(d->texture()->width(), 32u);
        EXPECT_EQ(d->texture()->height(), 16u);
    }
    layer->setColorspace(platform::ColorSpace::createWithName(platform::kCGColorSpaceITUR_2100_HLG));
    layer->setWantsExtendedDynamicRangeContent(true);
    // Counting starts at 1 because the three drawables above were dropped without being presented.
    for (uint64_t n = 1; n <= 3; ++n) {
        auto d = layer->nextDrawable();
        d->present();
        EXPECT_EQ(layer->presentedCount(), n);
        EXPECT_EQ(layer->lastPresented().texture, d->texture());
    }
    EXPECT_EQ(layer->lastPresented().colorspace, ColorSpaceKind::BT2020_HLG);
    EXPECT_TRUE(layer->lastPresented().edr);
    // A name without a matching colour space gives null, not some default.
    EXPECT_EQ(platform::ColorSpace::createWithName("kCGColorSpaceSRGB"), nullptr);
}

TEST_F(LayerTest, DrawablesAreRecycledOnlyWhenNobodyHoldsThem) {
    auto layer = platform::MetalLayer::create();
    layer->setDrawableSize({8, 4});
    auto first = layer->nextDrawable();
    // A raw pointer, used just for comparing: a TexturePtr here would itself hold the texture and
    // prevent its reuse.
    const mtl::Texture* t1 = first->texture().get();
    first->present();
    // Drops the drawable's hold, which leaves the layer's presented picture as what keeps t1 in
    // use.
    first.reset();
    // t1 is the presented picture: never handed out again while shown.
    auto second = layer->nextDrawable();
    EXPECT_NE(second->texture().get(), t1);
    const mtl::Texture* t2 = second->texture().get();
    second->present();  // t1 is no longer shown
    second.reset();
    auto third = layer->nextDrawable();
    // Presenting t2 took t1 off the screen and nobody holds it, so it is free for the third
    // drawable.
    EXPECT_EQ(third->texture().get(), t1) << "recycled";
    // A texture somebody still holds stays theirs.
    mtl::TexturePtr kept = third->texture();
    third->present();
    third.reset();
    auto fourth = layer->nextDrawable();
    EXPECT_NE(fourth->texture().get(), t1);
    // Presenting the third drawable showed t1 again and freed t2, which is therefore the one to
    // come back.
    EXPECT_EQ(fourth->texture().get(), t2);
    fourth.reset();
    // Another size or format: a new texture.
    layer->setPixelFormat(mtl::PixelFormat::RGBA16Float);
    auto fifth = layer->nextDrawable();
    EXPECT_EQ(fifth->texture()->pixelFormat(), mtl::PixelFormat::RGBA16Float);
    // t2 is free again after the reset, but its pixel format no longer fits the layer.
    EXPECT_NE(fifth->texture().get(), t2);
}

}  // namespace
