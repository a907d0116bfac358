/*
 * Models a layer whose settings change only on the main thread and whose textures are recycled
 * through a small pool. nextDrawable() lends out a texture of the current size and format, and
 * presenting the drawable hands it back to the layer, which records it with the colour space and
 * EDR flag of that moment. The layer's mutex guards its settings, pool and presented state, while
 * the process-wide switches and the refusal count are atomics. A pooled texture is free when the
 * pool holds the only reference to it.
 */
#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/main_queue.h"
#include "platform/quartzcore.h"
#include "platform/system_log.h"

namespace platform {
namespace {
std::atomic<bool> g_edr_class{true};
std::atomic<uint64_t> g_refused{0};
std::atomic<double> g_headroom{1.0};

// The layer's drawable: a texture that goes to the layer when presented.
class LayerDrawable : public metal::Drawable {
public:
    // Only a weak reference to the layer is kept, so an outstanding drawable does not prolong the
    // layer's life; presenting after the layer is gone does nothing.
    LayerDrawable(std::shared_ptr<MetalLayer> layer, metal::TexturePtr t)
        : layer_(std::move(layer)), texture_(std::move(t)) {}
    metal::TexturePtr texture() const override { return texture_; }
    void present() override {
        if (auto l = layer_.lock()) l->present_texture(texture_);
    }

private:
    std::weak_ptr<MetalLayer> layer_;
    metal::TexturePtr texture_;
};
}  // namespace

// Names other than these three give a null pointer, so callers must check the result.
ColorSpacePtr ColorSpace::createWithName(const std::string& name) {
    if (name == kCGColorSpaceITUR_2100_PQ) return std::make_shared<ColorSpace>(ColorSpaceKind::BT2020_PQ);
    if (name == kCGColorSpaceITUR_2100_HLG) return std::make_shared<ColorSpace>(ColorSpaceKind::BT2020_HLG);
    if (name == kCGColorSpaceDisplayP3_HLG) return std::make_shared<ColorSpace>(ColorSpaceKind::DisplayP3_HLG);
    return nullptr;
}

ColorSpacePtr ColorSpace::createDeviceRGB() { return std::make_shared<ColorSpace>(ColorSpaceKind::DeviceRGB); }

bool EDRMetadata::class_exists() { return g_edr_class.load(); }
void EDRMetadata::set_class_exists(bool exists) { g_edr_class.store(exists); }

double Screen::edr_headroom() { return g_headroom.load(); }
// Headroom has a floor of 1.0: setting 0.5 stores 1.0.
void Screen::set_edr_headroom(double headroom) { g_headroom.store(headroom < 1.0 ? 1.0 : headroom); }

// The layer must be owned by a shared_ptr, because nextDrawable() calls shared_from_this().
std::shared_ptr<MetalLayer> MetalLayer::create() { return std::shared_ptr<MetalLayer>(new MetalLayer); }

uint64_t MetalLayer::refused_setter_count() { return g_refused.load(); }

// Each setter asks this before taking the lock. A refused call leaves the setting unchanged and is
// counted over all layers; the getters have no such limit.
bool MetalLayer::setter_allowed(const char* what) const {
    if (MainQueue::get().is_main_thread()) return true;
    ++g_refused;
    system_logf("CAMetalLayer: %s called off the main thread; refused", what);
    return false;
}

metal::PixelFormat MetalLayer::pixelFormat() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

void MetalLayer::setPixelFormat(metal::PixelFormat f) {
    if (!setter_allowed("setPixelFormat")) return;
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = f;
}

ColorSpacePtr MetalLayer::colorspace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return colorspace_;
}

void MetalLayer::setColorspace(ColorSpacePtr cs) {
    if (!setter_allowed("setColorspace")) return;
    std::lock_guard<std::mutex> lock(mutex_);
    colorspace_ = std::move(cs);
}

bool MetalLayer::wantsExtendedDynamicRangeContent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return edr_;
}

void MetalLayer::setWantsExtendedDynamicRangeContent(bool on) {
    if (!setter_allowed("setWantsExtendedDynamicRangeContent")) return;
    std::lock_guard<std::mutex> lock(mutex_);
    edr_ = on;
}

EDRMetadata MetalLayer::edrMetadata() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return metadata_;
}

void MetalLayer::setEDRMetadata(const EDRMetadata& m) {
    if (!setter_allowed("setEDRMetadata")) return;
    std::lock_guard<std::mutex> lock(mutex_);
    metadata_ = m;
}

MetalLayer::Size MetalLayer::drawableSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return drawable_size_;
}

void MetalLayer::setDrawableSize(Size s) {
    if (!setter_allowed("setDrawableSize")) return;
    std::lock_guard<std::mutex> lock(mutex_);
    drawable_size_ = s;
}

metal::DrawablePtr MetalLayer::nextDrawable() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A size below one pixel, negative, not a number or infinite (a view
    // without usable bounds) is empty: no drawable until it has a size.
    const Size s = drawable_size_;
    // The comparison is negated so that NaN, which fails every comparison, is caught as well.
    if (!(s.width >= 1 && s.height >= 1) || !std::isfinite(s.width) || !std::isfinite(s.height)) return nullptr;
    // Fractions are dropped: a width of 1920.7 gives 1920 texels.
    const auto w = static_cast<std::size_t>(s.width), h = static_cast<std::size_t>(s.height);
    // Textures come out of the pool only here, under the lock: one the pool
    // alone holds cannot be taken by anybody else meanwhile.
    metal::TexturePtr texture;
    // The loop must take references: a copied pointer would raise the count to 2 and no texture
    // would ever look free.
    for (auto& t : drawables_) {
        if (t.use_count() != 1) continue;
        if (t->pixelFormat() == format_ && t->width() == w && t->height() == h) {
            texture = t;
            break;
        }
    }
    if (!texture) {
        texture = std::make_shared<metal::Texture>(format_, w, h);
        // A free texture of another size or format makes room for it.
        auto it = std::find_if(drawables_.begin(), drawables_.end(), [](const auto& t) { return t.use_count() == 1; });
        // When every pooled texture is in use and the pool is full, the new one is still handed
        // out but not pooled, so it is freed with its last holder.
        if (it != drawables_.end()) {
            *it = texture;
        } else if (drawables_.size() < kMaxDrawables) {
            drawables_.push_back(texture);
        }
    }
    // The drawable's reference marks the texture as busy until the drawable is released.
    return std::make_shared<LayerDrawable>(shared_from_this(), std::move(texture));
}

// Holding the texture in presented_ keeps it out of reuse until a later present replaces it, so
// the picture last shown is not drawn over. Settings are read now, not when the drawable was
// obtained, and a missing colour space counts as DeviceRGB.
void MetalLayer::present_texture(const metal::TexturePtr& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    presented_.texture = t;
    presented_.colorspace = colorspace_ ? colorspace_->kind() : ColorSpaceKind::DeviceRGB;
    presented_.edr = edr_;
    ++presented_count_;
}

// The returned copy shares the texture, so a caller that keeps it also keeps that texture from
// being reused.
MetalLayer::Presented MetalLayer::lastPresented() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return presented_;
}

uint64_t MetalLayer::presentedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return presented_count_;
}

}  // namespace platform
