// Core Animation stand-ins: the Metal layer with its colour space, extended
// dynamic range (EDR) switch and metadata, the screen's EDR headroom, and
// the compositor that turns a presented layer into pixels the way the window
// server would show them.
//
// Threads: a layer's state is read and written under the layer's own lock,
// so the video output thread may read what the main thread sets. Setters are
// main-thread only, as on macOS: called elsewhere they are refused with a
// system-log line and counted in refused_setter_count() (tests require 0).
// nextDrawable() and presenting may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/metal.h"

namespace platform {

// Colour spaces created by name (Core Graphics' names).
enum class ColorSpaceKind { DeviceRGB, BT2020_PQ, BT2020_HLG, DisplayP3_HLG };

class PLATFORM_API ColorSpace {
public:
    // "kCGColorSpaceITUR_2100_PQ", "kCGColorSpaceITUR_2100_HLG",
    // "kCGColorSpaceDisplayP3_HLG"; null for other names.
    static std::shared_ptr<ColorSpace> createWithName(const std::string& name);
    static std::shared_ptr<ColorSpace> createDeviceRGB();
    explicit ColorSpace(ColorSpaceKind k) : kind_(k) {}
    ColorSpaceKind kind() const { return kind_; }

private:
    ColorSpaceKind kind_;
};
using ColorSpacePtr = std::shared_ptr<ColorSpace>;

inline constexpr const char* kCGColorSpaceITUR_2100_PQ = "kCGColorSpaceITUR_2100_PQ";
inline constexpr const char* kCGColorSpaceITUR_2100_HLG = "kCGColorSpaceITUR_2100_HLG";
inline constexpr const char* kCGColorSpaceDisplayP3_HLG = "kCGColorSpaceDisplayP3_HLG";

struct EDRMetadata {
    enum class Kind { None, HDR10, HLG };
    Kind kind = Kind::None;
    float minLuminance = 0, maxLuminance = 0, opticalOutputScale = 0;  // HDR10 only
    static EDRMetadata HDR10(float min, float max, float scale) { return {Kind::HDR10, min, max, scale}; }
    static EDRMetadata HLG() { return {Kind::HLG, 0, 0, 0}; }
    bool operator==(const EDRMetadata&) const = default;

    // Whether the class "CAEDRMetadata" exists at run time (default true).
    PLATFORM_API static bool class_exists();
    PLATFORM_API static void set_class_exists(bool exists);
};

class PLATFORM_API MetalLayer : public std::enable_shared_from_this<MetalLayer> {
public:
    struct Size {
        double width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };

    metal::PixelFormat pixelFormat() const;
    void setPixelFormat(metal::PixelFormat f);
    ColorSpacePtr colorspace() const;  // null means device RGB, as a fresh layer has
    void setColorspace(ColorSpacePtr cs);
    bool wantsExtendedDynamicRangeContent() const;
    void setWantsExtendedDynamicRangeContent(bool on);
    EDRMetadata edrMetadata() const;
    void setEDRMetadata(const EDRMetadata& m);
    Size drawableSize() const;
    void setDrawableSize(Size s);

    // A texture of the drawable size in the current pixel format; null while
    // the size is empty (below one pixel, negative, NaN or infinite). Like Core Animation's, the layer recycles up to
    // kMaxDrawables textures: one that nobody holds any longer (not even as
    // the presented picture) comes back with its old contents, which a
    // render pass clears or overwrites; a new one is zero-filled.
    static constexpr std::size_t kMaxDrawables = 3;
    metal::DrawablePtr nextDrawable();

    // What the window server shows: the last presented drawable's texture
    // and the layer state at that moment.
    struct Presented {
        metal::TexturePtr texture;
        ColorSpaceKind colorspace = ColorSpaceKind::DeviceRGB;
        bool edr = false;
    };
    Presented lastPresented() const;
    uint64_t presentedCount() const;

    static std::shared_ptr<MetalLayer> create();
    // Setters refused off the main thread, process-wide.
    static uint64_t refused_setter_count();

    void present_texture(const metal::TexturePtr& t);  // the drawable's present()

private:
    MetalLayer() = default;
    bool setter_allowed(const char* what) const;
    mutable std::mutex mutex_;
    metal::PixelFormat format_ = metal::PixelFormat::BGRA8Unorm;
    ColorSpacePtr colorspace_;
    bool edr_ = false;
    EDRMetadata metadata_;
    Size drawable_size_;
    Presented presented_;
    uint64_t presented_count_ = 0;
    std::vector<metal::TexturePtr> drawables_;  // held by the layer alone when free
};
using MetalLayerPtr = std::shared_ptr<MetalLayer>;

// The main screen. Its EDR headroom is the largest linear value relative to
// reference white that it shows; 1.0 is an SDR screen (the default).
struct PLATFORM_API Screen {
    static double edr_headroom();
    static void set_edr_headroom(double headroom);
};

// Compositor. Linear light relative to BT.2408 reference white (203 nits),
// in BT.709 primaries:
//   device RGB: the stored values as they are, i.e. sRGB-encoded (so the
//     8-bit snapshot of a device-RGB layer is its stored bytes);
//   BT.2020 PQ: signal clipped to 0..1, ST 2084 EOTF to nits;
//   BT.2020 HLG and Display P3 HLG: BT.2100 inverse OETF, then the OOTF with
//     Lw 1000 nits and gamma 1.2 on the luminance of the space's primaries;
//   nits / 203, primaries to BT.709, negatives clipped to 0;
//   clipped at the screen headroom when `edr` is on, at 1.0 otherwise.
struct PLATFORM_API Compositor {
    // One pixel's presentation.
    static void to_linear(ColorSpaceKind cs, bool edr, const float in[3], float out[3]);
    // IEC 61966-2-1 encoding of a linear value, clipped to 0..1, to 8 bits.
    static uint8_t srgb8(float linear);
    // A whole texture as linear RGB floats (3 per pixel, rows top down).
    static std::vector<float> linear_image(const metal::Texture& t, ColorSpaceKind cs, bool edr);
};

}  // namespace platform
