/*
 * Shows decoded video frames in a Metal layer and, when a callback buffer exists, draws each one a
 * second time into a pixel buffer. An upload (renderBuffer or renderI420BufferY) builds pipelines
 * if needed, copies the planes into textures and then calls draw, which ends in drawPass on the
 * same thread. Layer changes are queued to the main queue and set hasResetMetalPixel, so the next
 * upload rebuilds its pipelines for the new pixel format. lock_ guards the settings, the display
 * and the pending layer request, while m_textureLock is held during uploads and teardown. Views
 * come from create, on the main thread only.
 */
#include "VURAppleMetalVideoView.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/main_queue.h"
#include "platform/notifications.h"
#include "platform/sysctl.h"
#include "platform/system_log.h"
#include "shaders.h"
#include "vur/stdout_line.h"

namespace vur_apple {

namespace mtl = platform::metal;
using platform::main_queue;

namespace {

// fmt must take exactly one int. Output longer than 127 characters is cut, since snprintf stops at
// the buffer's end.
std::string format_line(const char* fmt, int v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// True for the angles that exchange width and height. Angles are not normalised, so 450 counts as
// no quarter turn.
bool quarter_turn(int angle) { return angle == 90 || angle == 270 || angle == -90 || angle == -270; }

// The CPU brand string, or "" when it cannot be read or does not fit in 64
// bytes (then it matches nothing).
std::string cpu_brand() {
    char buf[64];
    std::size_t len = sizeof buf;
    if (platform::sysctlbyname("machdep.cpu.brand_string", buf, &len, nullptr, 0) != 0) return {};
    buf[sizeof buf - 1] = '\0';
    return buf;
}

// Picks the HDR layer format. Only p5 content depends on the CPU brand; an unreadable brand is
// empty, matches none of the names and ends at the half-float format.
mtl::PixelFormat hdr_pixel_format(bool p5) {
    if (!p5) return mtl::PixelFormat::RGBA16Float;
    const std::string brand = cpu_brand();
    // Must come before the general test below, because a brand such as "Apple M1 Pro" contains
    // "Apple" as well.
    if (brand.find("Apple M1") != std::string::npos) return mtl::PixelFormat::RGBA16Float;
    if (brand.find("Apple M2") != std::string::npos) return mtl::PixelFormat::RGB10A2Unorm;
    if (brand.find("Apple") != std::string::npos) return mtl::PixelFormat::RGB10A2Unorm;
    return mtl::PixelFormat::RGBA16Float;
}

// Overwrites the buffer in place. drawPass waits for its command buffers to complete, so the GPU
// has finished with the previous value by the next pass. A missing buffer is skipped.
void write_float(const mtl::BufferPtr& b, float v) {
    if (b) std::memcpy(b->contents(), &v, 4);
}

// Lays the matrix out as three columns of four floats, because a Metal float3x3 aligns each column
// to 16 bytes. Column 2, row 1 lands at index 9, and every fourth float stays zero as padding.
mtl::BufferPtr matrix_buffer(const mtl::DevicePtr& d, const ColorMatrix& m) {
    float bytes[12] = {};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) bytes[c * 4 + r] = m.c[c][r];
    return d->newBufferWithBytes(bytes, sizeof bytes);
}

// Builds a column-major 4x4 rotation about z. The angle is negated, so positive angles turn
// clockwise with y pointing up: for 90, c is about 0 and s is -1, which takes the point (1, 0) to
// (0, -1).
mtl::BufferPtr rotation_buffer(const mtl::DevicePtr& d, int angle) {
    const double t = -angle * M_PI / 180.0;
    const float c = static_cast<float>(std::cos(t)), s = static_cast<float>(std::sin(t));
    const float m[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    return d->newBufferWithBytes(m, sizeof m);
}

}  // namespace

// (v * 65535 + max / 2) / max for every v <= max, found once per sample
// size as (v * mul + add) >> shift in 32 bits: the search checks every
// sample value, so the widening is exact.
VURAppleMetalVideoView::Widening VURAppleMetalVideoView::Widening::For(int bits) {
    Widening w;
    w.bits = bits;
    w.max = (1u << bits) - 1u;
    const uint32_t max = w.max;
    // Tries small shifts first and returns the first one that works. A larger shift gives a finer
    // multiplier but brings the products closer to the 32-bit limit.
    for (uint32_t shift = 0; shift <= 16; ++shift) {
        // The ideal multiplier is 65535 * 2^shift / max, so only the integers within two of its
        // floor are tried. For 10 bits and shift 0 the floor is 64, giving 62 to 66.
        const uint64_t base = (65535ull << shift) / max;
        for (uint64_t mul = base > 2 ? base - 2 : 0; mul <= base + 2; ++mul) {
            // Skips multipliers whose largest product could leave 32 bits, since both the vector
            // and the scalar code multiply in 32 bits.
            if (max * mul + (1ull << shift) >= (1ull << 32)) continue;
            // Each sample value narrows the range of usable add values, and an empty range rejects
            // this multiplier. With 10 bits, shift 0 and mul 64, v = 0 demands an add below 1, but
            // v = 9 must give 577 while 9 * 64 is 576, so it demands at least 1: nothing is left.
            int64_t lo = 0, hi = int64_t{1} << 40;  // add in [lo, hi)
            for (uint32_t v = 0; v <= max && lo < hi; ++v) {
                // The target is the rounded quotient. For 10 bits, 512 becomes (512 * 65535 + 511)
                // / 1023 = 32800, and 1023 becomes 65535.
                const int64_t want = (int64_t{v} * 65535 + max / 2) / max;
                lo = std::max(lo, (want << shift) - static_cast<int64_t>(v * mul));
                hi = std::min(hi, ((want + 1) << shift) - static_cast<int64_t>(v * mul));
            }
            // The check above assumed a bound for add; this one uses the value actually chosen,
            // the smallest that fits every sample.
            if (lo < hi && max * mul + static_cast<uint64_t>(lo) < (1ull << 32)) {
                w.mul = static_cast<uint32_t>(mul), w.add = static_cast<uint32_t>(lo), w.shift = shift;
                w.exact = true;
                return w;
            }
        }
    }
    return w;  // none found: run() divides
}

namespace {

// The target attribute enables AVX2 for this function alone, so the rest of the file still runs on
// CPUs without it. Callers must ask has_avx2 first.
__attribute__((target("avx2"))) void widen_avx2(const uint8_t* in, uint16_t* out, std::size_t n, uint32_t max,
                                                uint32_t mul, uint32_t add, uint32_t shift) {
    const __m256i vmax = _mm256_set1_epi32(static_cast<int>(max)), vmul = _mm256_set1_epi32(static_cast<int>(mul));
    const __m256i vadd = _mm256_set1_epi32(static_cast<int>(add));
    const __m128i vshift = _mm_cvtsi32_si128(static_cast<int>(shift));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 2)));
        // The clamp keeps stray high bits from producing a product outside the range that For
        // checked.
        v = _mm256_min_epu32(v, vmax);
        v = _mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, vmul), vadd), vshift);
        // Packing the two 128-bit halves keeps the eight samples in order; the 256-bit pack would
        // interleave its lanes.
        const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
    // Handles the last n % 8 samples with the same arithmetic, so a row's result does not depend
    // on its width.
    for (; i < n; ++i) {
        uint16_t s;
        std::memcpy(&s, in + i * 2, 2);
        out[i] = static_cast<uint16_t>((std::min<uint32_t>(s, max) * mul + add) >> shift);
    }
}

// The static is initialised once, under the language's thread-safe initialisation, so later calls
// only read the cached answer.
bool has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

}  // namespace

// n counts samples, not bytes, and in may be unaligned, which is why samples are read with memcpy
// or unaligned loads. All branches give the same values.
void VURAppleMetalVideoView::Widening::run(const uint8_t* in, uint16_t* out, std::size_t n) const {
    if (exact && has_avx2()) {
        widen_avx2(in, out, n, max, mul, add, shift);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        uint16_t s;
        std::memcpy(&s, in + i * 2, 2);
        const uint32_t v = std::min<uint32_t>(s, max);
        // The dividing branch fits in 32 bits even for 16-bit samples: 65535 * 65535 + 32767 is
        // 4294868992, just under 2^32.
        out[i] = static_cast<uint16_t>(exact ? (v * mul + add) >> shift : (v * 65535u + max / 2) / max);
    }
}

VURAppleMetalVideoView::VURAppleMetalVideoView() = default;

// Stores null in the slot when create refuses, so the caller has to test it.
void VURAppleMetalVideoView::getNewView(Ptr* slot) {
    if (slot != nullptr) *slot = create();
}

// Builds a view with its layer, observers and Metal objects. The result of initMetal is not passed
// on: a view without a device still exists, and its uploads return at once.
VURAppleMetalVideoView::Ptr VURAppleMetalVideoView::create() {
    if (!main_queue().is_main_thread()) {
        platform::system_log("VURAppleMetalVideoView: init called off the main thread");
        return nullptr;
    }
    Ptr view(new VURAppleMetalVideoView);
    view->node_ = platform::ViewStub::create(platform::Rect{0, 0, 10, 10});
    view->layer_ = platform::MetalLayer::create();
    view->node_->set_layer(view->layer_);
    // The callbacks below capture a weak pointer. A strong one, held by the view's own node, would
    // keep the view alive for good.
    std::weak_ptr<VURAppleMetalVideoView> weak = view;
    platform::NotificationCenter::default_center().add_observer(
        platform::kScreenParametersNotification, view.get(), [weak](const platform::Notification&) {
            // The notification may arrive on another thread, and reshapeByScreenChange refuses to
            // work off the main thread, so the call is moved there.
            main_queue().async([weak] {
                if (auto v = weak.lock()) v->reshapeByScreenChange();
            });
        });
    // MetalKit: the drawable size follows the frame (backing scale 1).
    view->node_->set_frame_observer([weak](platform::Rect r) {
        if (auto v = weak.lock()) {
            v->layer_->setDrawableSize({r.width, r.height});
            v->mtkViewDrawableSizeWillChange(r.width, r.height);
        }
    });
    // The node already had its 10 by 10 frame before the observer was attached, so the first
    // drawable size is set by hand.
    view->layer_->setDrawableSize({10, 10});
    view->initMetal();
    return view;
}

// The notification observer is removed under the same pointer it was registered with. The frame
// observer is cleared before the node is released, so the node cannot call back afterwards.
VURAppleMetalVideoView::~VURAppleMetalVideoView() {
    platform::NotificationCenter::default_center().remove_observer(this);
    clean();
    if (node_ != nullptr) {
        node_->set_frame_observer(nullptr);
        node_->release();
    }
}

// Returns 0 on success and -1 when the device, the command queue or the sampler cannot be made.
// The pipelines are left for the first upload, which knows the layer's format and the kind of
// picture.
int VURAppleMetalVideoView::initMetal() {
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        _aspectRatio = 0;
        _angle = 0;
        _offset = _offset_v = 0;
    }
    _transfer_id = 0;
    _scalingMode = 0;
    markLayoutChanged();

    register_shaders();
    device = mtl::Device::createSystemDefaultDevice();
    if (!device) return -1;
    std::string error;
    // A failed compile is not reported here; the pipeline builders test library and log the
    // failure.
    library = device->newLibraryWithSource(kShaderSource, &error);
    commandQueue = device->newCommandQueue();
    if (!commandQueue) return -1;

    // During create no caller has the view yet to attach a display, so this line normally waits in
    // pending_log_ until setVoutDisplay.
    log_through_display(format_line("layer pixel == %d", static_cast<int>(layer_->pixelFormat())));
    layer_->setPixelFormat(mtl::PixelFormat::BGRA8Unorm);
    // Needs the device made above, as the answer comes from its name.
    _supportHDR = isArm();
    // AVPlayer's eligibleForHDRPlayback: Apple GPUs only.
    // Only said, on standard output; nothing depends on it.
    vur::stdout_print("******** iossupporthdr == %d.\n", _supportHDR ? 1 : 0);
    useHDR_ = false;

    usageVertexBuffer = buildSquareVertice(1, 1);
    usageVertexBuffer2 = buildSquareVertice(1, 1);
    buildSamperState();
    if (!samplerState) {
        platform::system_log("Failed to created samplerState state, error ");
        return -1;
    }
    rotateBuffer = rotation_buffer(device, 0);
    m_fragMatrixBufferbt_709 = matrix_buffer(device, kBT709Limited);
    m_fragMatrixBufferbt_2020 = matrix_buffer(device, kBT2020Limited);
    m_fragMatrixBufferbt_709_full = matrix_buffer(device, kBT709Full);
    m_fragMatrixBufferbt_2020_full = matrix_buffer(device, kBT2020Full);
    // Limited-range video puts black at code 16 of 255, about 0.063, and the offset lets the
    // shader move it to zero. Full range starts at 0.
    const float limited = 16.0f / 255.0f, full = 0.0f;
    m_lumaOffsetLimited = device->newBufferWithBytes(&limited, 4);
    m_lumaOffsetFull = device->newBufferWithBytes(&full, 4);
    const float sat = _saturation, con = _contrast, bri = _brightness;
    m_saturationBuffer = device->newBufferWithBytes(&sat, 4);
    m_contrastBuffer = device->newBufferWithBytes(&con, 4);
    m_brightnessBuffer = device->newBufferWithBytes(&bri, 4);
    // No drawable has this format, so drawPass draws nothing until an upload has built a pipeline
    // and recorded its format.
    curPixelFormat = mtl::PixelFormat::Invalid;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        p_observer = nullptr;
    }
    return 0;
}

bool VURAppleMetalVideoView::isArm() const {
    return device && device->name().find("Apple") != std::string::npos;
}

// The lock stays held across log_debug, so setVoutDisplay cannot replace the display in the middle
// of a call.
void VURAppleMetalVideoView::log_through_display(const std::string& line) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (vd != nullptr) {
        vd->log_debug(line);
    } else {
        pending_log_.push_back(line);  // written once a display is set
    }
}

// Pass null to detach. Uses of vd in this file happen under lock_, so once this returns the old
// display is no longer called from here. Lines collected while there was no display are written
// first, in their original order.
void VURAppleMetalVideoView::setVoutDisplay(DisplayLink* display) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    vd = display;
    if (vd != nullptr) {
        for (const auto& l : pending_log_) vd->log_debug(l);
        pending_log_.clear();
    }
}

// The pointer is neither owned nor dereferenced here; it only travels in the first-render
// notification.
void VURAppleMetalVideoView::setObserver(const void* observer) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    p_observer = observer;
}

// --- layer states -----------------------------------------------------------

// _tansfunc holds kNoTransfer while the layer is in standard range or a
// re-application is wanted, so that an HDR request with kTransferCodeSDR (Display P3
// HLG) is applied too; curFunc() reports it as 0.
void VURAppleMetalVideoView::resetMetalWithTransfer(int code, bool hdr, bool p5) {
    if (hdr) {
        if (code == _tansfunc.load()) return;
        _tansfunc = code;
        queueLayerChange(true, code, p5);
        return;
    }
    // The standard-range case asks the layer itself rather than _tansfunc. A layer without a
    // colour space counts as device RGB, so a fresh BGRA8 layer needs no change.
    const auto cs = layer_->colorspace();
    const bool device_rgb = !cs || cs->kind() == platform::ColorSpaceKind::DeviceRGB;
    if (layer_->pixelFormat() == mtl::PixelFormat::BGRA8Unorm && device_rgb) return;
    _tansfunc = kNoTransfer;
    queueLayerChange(false, 0, false);
}

// Moves the change to the main queue and drops a request equal to the one already waiting, so a
// call per frame does not flood the queue.
void VURAppleMetalVideoView::queueLayerChange(bool hdr, int code, bool p5) {
    // Code and p5 are zeroed for standard range, so two such requests compare equal whatever the
    // caller passed.
    const LayerRequest req{hdr, hdr ? code : 0, hdr && p5};
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (has_pending_change_ && pending_change_ == req) return;
        has_pending_change_ = true;
        pending_change_ = req;
    }
    counters_.layer_changes_queued++;
    // The strong reference keeps the view alive until the queued change has run.
    Ptr self = shared_from_this();
    main_queue().async([self, req] { self->applyLayerChange(req.hdr, req.code, req.p5); });
}

void VURAppleMetalVideoView::applyLayerChange(bool hdr, int code, bool p5) {
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // Clears the mark only for the request being run. If a different one was queued since, the
        // mark stays and goes on filtering repeats of that newer request.
        if (has_pending_change_ && pending_change_ == (LayerRequest{hdr, code, p5})) has_pending_change_ = false;
    }
    if (hdr) {
        layer_->setWantsExtendedDynamicRangeContent(true);
        layer_->setPixelFormat(hdr_pixel_format(p5));
        // Codes other than PQ and HLG fall through to Display P3 HLG, which is how an HDR request
        // carrying kTransferCodeSDR is shown.
        const char* name = code == kTransferCodePQ    ? platform::kCGColorSpaceITUR_2100_PQ
                           : code == kTransferCodeHLG ? platform::kCGColorSpaceITUR_2100_HLG
                                                      : platform::kCGColorSpaceDisplayP3_HLG;
        layer_->setColorspace(platform::ColorSpace::createWithName(name));
        if (_supportHDR && platform::EDRMetadata::class_exists()) {
            layer_->setEDRMetadata(code == kTransferCodePQ ? platform::EDRMetadata::HDR10(0.005f, 1600, 10000)
                                                           : platform::EDRMetadata::HLG());
        }
    } else {
        layer_->setWantsExtendedDynamicRangeContent(false);
        layer_->setPixelFormat(mtl::PixelFormat::BGRA8Unorm);
        layer_->setColorspace(platform::ColorSpace::createDeviceRGB());
    }
    // Set last, after the pixel format. Raised earlier, it could let an upload on another thread
    // rebuild its pipelines for the old format and clear the flag.
    hasResetMetalPixel = true;
    counters_.layer_changes_run++;
}

// --- frame and screen ---------------------------------------------------------

void VURAppleMetalVideoView::reshapeByScreenChange() {
    if (!main_queue().is_main_thread()) {
        platform::system_log("VURAppleMetalVideoView: reshapeByScreenChange called off the main thread");
        return;
    }
    const platform::Rect b = node_->bounds();
    // The lock is held during the call so that the display cannot be detached while it handles the
    // new size.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (vd == nullptr) return;
    vd->screen_changed(static_cast<int>(b.width), static_cast<int>(b.height));
}

void VURAppleMetalVideoView::setFrame(platform::Rect frame) {
    node_->set_frame(frame);  // the frame observer follows with the drawable size
    markLayoutChanged();
}

// A null container gives an empty frame, and through the frame observer a drawable size of zero.
void VURAppleMetalVideoView::setFrameToBoundsOfView(platform::ViewStub* container) {
    setFrame(container != nullptr ? container->bounds() : platform::Rect{});
}

// The sizes are ignored because drawPass reads the real ones from the drawable's texture.
void VURAppleMetalVideoView::mtkViewDrawableSizeWillChange(double, double) { markLayoutChanged(); }

// --- setters --------------------------------------------------------------------

void VURAppleMetalVideoView::setAngle(int angle) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (angle == _angle) return;
    _angle = angle;
    // Makes createOutputBufferWidth rebuild its buffer even when the size stays the same, as in a
    // turn from 0 to 180.
    hasAngleChange = true;
    if (device) rotateBuffer = rotation_buffer(device, angle);
    markLayoutChanged();
}

// The ratio is used by scaling mode 0 only; the other modes work from the picture's own size.
void VURAppleMetalVideoView::setAspectRatio(float ratio) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (ratio == _aspectRatio) return;
    _aspectRatio = ratio;
    markLayoutChanged();
}

// The offsets are in texture coordinates and are subtracted from the right and bottom edges, which
// cuts padding columns and rows out of the picture.
void VURAppleMetalVideoView::setDataOffet(float offset, float offset_v) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (offset == _offset && offset_v == _offset_v) return;
    _offset = offset;
    _offset_v = offset_v;
    markLayoutChanged();
}

void VURAppleMetalVideoView::setScalingMode(unsigned mode) {
    if (mode != _scalingMode.load()) markLayoutChanged();
    _scalingMode = mode;
}

// The value is stored before the flag. drawPass clears the flag and then loads the value, so a
// change is picked up by this pass or the next. The setter itself does not draw; contrast and
// brightness work the same way.
void VURAppleMetalVideoView::setSaturation(float v) {
    _saturation = v;
    saturationChanged = true;
}
void VURAppleMetalVideoView::setContrast(float v) {
    _contrast = v;
    contrastChanged = true;
}
void VURAppleMetalVideoView::setBrightness(float v) {
    _brightness = v;
    brightnessChanged = true;
}

// --- callback buffer ----------------------------------------------------------------

void VURAppleMetalVideoView::releaseCallbackBuffer() {
    rgbaTexture.reset();
    if (_renderCache) _renderCache->flush();
    _renderCache.reset();
    if (_renderTarget != nullptr) CVPixelBufferRelease(_renderTarget);
    _renderTarget = nullptr;
}

// Makes the pixel buffer for the second pass of drawPass, in the size of the turned picture: 1920
// by 1080 at 90 degrees gives 1080 by 1920. Repeated calls with the same size and angle keep the
// existing buffer; without a device or with an empty size nothing changes.
void VURAppleMetalVideoView::createOutputBufferWidth(int width, int height) {
    if (!device || width <= 0 || height <= 0) return;
    int angle;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        angle = _angle;
    }
    const int tw = quarter_turn(angle) ? height : width, th = quarter_turn(angle) ? width : height;
    if (_renderTarget != nullptr && static_cast<int>(CVPixelBufferGetWidth(_renderTarget)) == tw &&
        static_cast<int>(CVPixelBufferGetHeight(_renderTarget)) == th && !hasAngleChange.load())
        return;
    // Replacing: the previous buffer, its texture and the cache go first.
    releaseCallbackBuffer();
    _renderCache = platform::MetalTextureCache::create(device);
    CVPixelBufferRef pb = nullptr;
    if (CVPixelBufferCreate(nullptr, static_cast<size_t>(tw), static_cast<size_t>(th), kCVPixelFormatType_32BGRA,
                            nullptr, &pb) != kCVReturnSuccess ||
        !_renderCache) {
        releaseCallbackBuffer();
        return;
    }
    // Takes over the reference from the create call, which releaseCallbackBuffer later gives back.
    _renderTarget = pb;
    rgbaTexture = _renderCache->createTextureFromImage(pb, mtl::PixelFormat::BGRA8Unorm, static_cast<size_t>(tw),
                                                       static_cast<size_t>(th), 0);
    hasAngleChange = false;
    markLayoutChanged();
}

// --- pipelines ----------------------------------------------------------------------

void VURAppleMetalVideoView::buildSamperState() {
    mtl::SamplerDescriptor d;
    d.minFilter = d.magFilter = mtl::SamplerFilter::Linear;
    samplerState = device->newSamplerState(d);
}

// Builds the RGB pipeline twice, because a pipeline's colour format must equal that of its target:
// once for the layer's current format and once in BGRA8 for the callback buffer.
int VURAppleMetalVideoView::buildPipeline() {
    if (!library) {
        platform::system_log("Failed to created rgb pipeline state, error no library");
        return -1;
    }
    mtl::RenderPipelineDescriptor d;
    d.vertexFunction = library->newFunctionWithName("vertex_FspRender");
    d.fragmentFunction = library->newFunctionWithName("fragment_FspRender_mac");
    d.colorPixelFormat = layer_->pixelFormat();
    std::string error;
    _rgbrenderPipeLineState = device->newRenderPipelineState(d, &error);
    if (!_rgbrenderPipeLineState) {
        platform::system_logf("Failed to created rgb pipeline state, error %s", error.c_str());
        return -1;
    }
    // Recorded only after success; drawPass compares each drawable with it.
    curPixelFormat = d.colorPixelFormat;
    d.colorPixelFormat = mtl::PixelFormat::BGRA8Unorm;
    // A failure here is not an error for the caller: drawPass tests this pipeline and leaves out
    // the callback pass.
    _rgbrenderPipeLineState2 = device->newRenderPipelineState(d, &error);
    return 0;
}

// Four vertices of x, y, z, u, v: bottom left, bottom right, top left, top right. Texture v is 0
// at the top, so the picture stands upright. With w = 1 and h = 0.5 the quad covers the full width
// and the middle half of the height.
mtl::BufferPtr VURAppleMetalVideoView::buildSquareVertice(float w, float h) {
    float um, vm;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        um = Uoffset - _offset;
        vm = Voffset - _offset_v;
    }
    const float v[20] = {-w, -h, 0, 0, vm, w, -h, 0, um, vm, -w, h, 0, 0, 0, w, h, 0, um, 0};
    return device->newBufferWithBytes(v, sizeof v);
}

// --- uploads --------------------------------------------------------------------------

bool VURAppleMetalVideoView::hdrFlagStep(bool ishdr) {
    if (ishdr == useHDR_.load()) return true;
    useHDR_ = ishdr;
    // Forgets the applied transfer code, so the next HDR request reaches the layer even if its
    // code is the same as before.
    _tansfunc = kNoTransfer;
    counters_.dropped_hdr_switch++;
    return false;
}

// Uploads one packed BGRA picture and draws it. With null bytes nothing is copied, and draw then
// repaints only if the layout changed.
void VURAppleMetalVideoView::renderBuffer(const uint8_t* bytes, std::size_t, std::size_t perRow, int width,
                                          int height, bool ishdr) {
    if (!device || !hdrFlagStep(ishdr)) return;
    {
        std::lock_guard<std::mutex> lock(m_textureLock);
        // A layer change makes the old pipeline unusable, as its colour format no longer matches
        // the drawables.
        if (!_rgbrenderPipeLineState || hasResetMetalPixel.load()) {
            _rgbrenderPipeLineState.reset();
            buildPipeline();
            hasResetMetalPixel = false;
        }
        if (width != m_nWidth || height != m_nHeight || !m_texture[0]) {
            m_nWidth = width;
            m_nHeight = height;
            m_texture[0] = device->newTexture(mtl::PixelFormat::BGRA8Unorm, static_cast<size_t>(width),
                                              static_cast<size_t>(height));
            // Dropping the chroma textures makes a later I420 picture of the same size allocate
            // its planes again, since that path tests texture 1.
            m_texture[1].reset();
            m_texture[2].reset();
            markLayoutChanged();
        }
        if (m_texture[0] && bytes != nullptr) {
            m_texture[0]->replaceRegion({0, 0, static_cast<size_t>(width), static_cast<size_t>(height)}, 0, bytes,
                                        perRow);
            m_receiverData = true;
            counters_.uploads++;
        }
    }
    draw();
}

// Uploads three planes and draws them. bytePitch is the storage size of a sample and sampleBits
// its used bits, so 10-bit video comes as 2 and 10. If the pipeline cannot be built, the frame is
// left out.
void VURAppleMetalVideoView::renderI420BufferY(const uint8_t* y, int, int, int ypitch, int, const uint8_t* u, int,
                                               int, int upitch, int, const uint8_t* v, int, int, int vpitch, int,
                                               int bytePitch, int width, int height, bool ishdr, int sampleBits) {
    if (!device || !hdrFlagStep(ishdr)) return;
    {
        std::lock_guard<std::mutex> lock(m_textureLock);
        if (!_i420RenderPipeLineState || hasResetMetalPixel.load()) {
            mtl::RenderPipelineDescriptor d;
            if (library) {
                d.vertexFunction = library->newFunctionWithName("vertex_FspRender");
                d.fragmentFunction = library->newFunctionWithName("fragment_FspRender");
            }
            d.colorPixelFormat = layer_->pixelFormat();
            std::string error = "no library";
            _i420RenderPipeLineState = library ? device->newRenderPipelineState(d, &error) : nullptr;
            if (!_i420RenderPipeLineState) {
                platform::system_logf("Failed to created pipeline state, error %s", error.c_str());
                return;
            }
            curPixelFormat = d.colorPixelFormat;
            d.colorPixelFormat = mtl::PixelFormat::BGRA8Unorm;
            _i420RenderPipeLineState2 = device->newRenderPipelineState(d, &error);
            hasResetMetalPixel = false;
        }
        const bool wide = bytePitch == 2;
        const mtl::PixelFormat f = wide ? mtl::PixelFormat::R16Unorm : mtl::PixelFormat::R8Unorm;
        // Chroma sizes round up, so an odd edge keeps its last sample: a width of 1919 gives 960.
        const std::size_t cw = (static_cast<std::size_t>(width) + 1) / 2, ch = (static_cast<std::size_t>(height) + 1) / 2;
        // The format is compared too, because going from 8-bit to 10-bit video at the same size
        // needs new textures.
        if (width != m_nWidth || height != m_nHeight || !m_texture[0] || !m_texture[1] ||
            m_texture[0]->pixelFormat() != f) {
            m_nWidth = width;
            m_nHeight = height;
            m_texture[0] = device->newTexture(f, static_cast<size_t>(width), static_cast<size_t>(height));
            m_texture[1] = device->newTexture(f, cw, ch);
            m_texture[2] = device->newTexture(f, cw, ch);
            markLayoutChanged();
        }
        // Without a sample size the whole storage counts as used: 8 or 16 bits.
        const int bits = sampleBits > 0 ? sampleBits : 8 * bytePitch;
        struct Plane {
            const uint8_t* p;
            int pitch;
            std::size_t w, h;
        } const planes[3] = {{y, ypitch, static_cast<size_t>(width), static_cast<size_t>(height)},
                             {u, upitch, cw, ch},
                             {v, vpitch, cw, ch}};
        for (int i = 0; i < 3; ++i) {
            const Plane& pl = planes[i];
            // A null plane is skipped, and its texture keeps what it held.
            if (!m_texture[i] || pl.p == nullptr) continue;
            // 8-bit and full 16-bit samples already span their texture format's range and are
            // copied unchanged.
            if (!wide || bits >= 16) {
                m_texture[i]->replaceRegion({0, 0, pl.w, pl.h}, 0, pl.p, static_cast<size_t>(pl.pitch));
                continue;
            }
            // LSB-aligned samples of `bits` bits, scaled to the full 16-bit
            // range (larger ones read as the largest), straight into the
            // texture's rows.
            if (widen_.bits != bits) widen_ = Widening::For(bits);
            mtl::Texture& t = *m_texture[i];
            const std::size_t w = std::min(pl.w, t.width()), h = std::min(pl.h, t.height());
            // Rows are widened one at a time because the source pitch and the texture's row length
            // can both be larger than the picture's width.
            for (std::size_t r = 0; r < h; ++r)
                widen_.run(pl.p + r * static_cast<size_t>(pl.pitch),
                           reinterpret_cast<uint16_t*>(t.data() + r * t.bytesPerRow()), w);
        }
        m_receiverData = true;
        counters_.uploads++;
    }
    draw();
}

// --- drawing ---------------------------------------------------------------------------

void VURAppleMetalVideoView::draw() {
    if (m_receiverData) {
        m_receiverData = false;
        drawInMTKView2();
        hadRendered = true;
    }
    if (vertices_changed.load() && hadRendered) drawInMTKView2();
}

void VURAppleMetalVideoView::drawInMTKView2() {
    if (_rgbrenderPipeLineState) {
        drawPass(false);
    } else if (_i420RenderPipeLineState) {
        drawPass(true);
    }
    vertices_changed = false;
    m_receiverData = false;
}

// Works only from its arguments. mode picks the fit: 0 uses the given aspect ratio through the
// viewport, 2 fills the drawable and crops, 3 fits the whole picture inside, and other values
// stretch it over the drawable.
VURAppleMetalVideoView::Geometry VURAppleMetalVideoView::computeGeometry(unsigned mode, int angle, float aspect,
                                                                         double dw, double dh, int pw, int ph,
                                                                         std::size_t tw, std::size_t th) {
    Geometry g;
    g.viewport = {0, 0, dw, dh, 0, 1};
    // The fit has to use the picture's shape after the turn.
    if (quarter_turn(angle)) std::swap(pw, ph);
    double fw = 0, fh = 0;
    // Guards the divisions below; with an empty drawable or picture the scales stay 1.
    const bool sized = dw != 0 && dh != 0 && pw != 0 && ph != 0;
    if (sized) {
        // Finds the largest size with the picture's proportions inside the drawable. A 2000 by
        // 1000 picture in a 1000 by 1000 drawable gives fw = 1000 and fh = 500.
        if (dw / dh > static_cast<double>(pw) / ph) {
            fh = dh;
            fw = dh * pw / ph;
        } else {
            fw = dw;
            fh = dw * ph / pw;
        }
    }
    double sx = 1, sy = 1;
    switch (mode) {
    case 0: {
        const double W = std::trunc(dw), H = std::trunc(dh), A = aspect;
        double width, height;
        // A drawable wider than the ratio gets bars at the sides, otherwise above and below. For
        // 1920 by 1200 at 16:9, 1.6 is below 1.78, so the height is 1080 and y is 60.
        if (H != 0 && W / H > A) {
            width = A * H;
            height = H;
        } else {
            width = W;
            height = A != 0 ? W / A : 0;
        }
        const double x = (W - width) * 0.5, y = (H - height) * 0.5;
        g.viewport = {x, y, width, height, 0, 1};
        // Metal wants the scissor rectangle inside the target, so a size or origin that would
        // reach past it is cut. In the 1920 by 1200 example nothing is cut and the rectangle is 0,
        // 60, 1920, 1080.
        const double sw = static_cast<double>(tw) < x + width ? static_cast<double>(tw) : width;
        const double sh = static_cast<double>(th) < y + height ? static_cast<double>(th) : height;
        const double sxo = static_cast<double>(tw) < sw + x ? 0 : x;
        const double syo = static_cast<double>(th) < sh + y ? 0 : y;
        g.scissor = {static_cast<std::size_t>(sxo), static_cast<std::size_t>(syo), static_cast<std::size_t>(sw),
                     static_cast<std::size_t>(sh)};
        g.scissored = true;
        break;
    }
    case 2:
        // Enlarges the fitted size until the short side fills. In the 1000 by 1000 example sx is 2
        // and sy is 1, so half of the width falls outside the drawable.
        if (sized) sx = dh / fh, sy = dw / fw;
        break;
    case 3:
        // Shrinks the side that has room to spare: the same example gives sx = 1 and sy = 0.5.
        if (sized) sx = fw / dw, sy = fh / dh;
        break;
    default: break;
    }
    // The scales were found for the turned picture but go into the quad before its rotation, where
    // the axes are exchanged.
    if ((mode == 2 || mode == 3) && quarter_turn(angle)) std::swap(sx, sy);
    g.scale_x = static_cast<float>(sx);
    g.scale_y = static_cast<float>(sy);
    return g;
}

// Draws the current textures to the screen and then, if there is one, to the callback buffer. i420
// selects the pipelines and the shader bindings.
void VURAppleMetalVideoView::drawPass(bool i420) {
    mtl::DrawablePtr drawable = layer_->nextDrawable();
    if (!drawable) return;  // no current drawable
    auto cb = commandQueue->commandBuffer();
    mtl::RenderPassDescriptor pass;
    pass.texture = drawable->texture();
    pass.loadAction = mtl::LoadAction::Clear;
    pass.clearColor = {0, 0, 0, 0.25};
    pass.storeAction = mtl::StoreAction::Store;
    // Between a layer change and the next upload the drawable can have a format the pipelines were
    // not built for, and Metal does not allow encoding with such a pair.
    if (pass.texture->pixelFormat() != curPixelFormat) return;  // stale pipelines until the next upload
    auto enc = cb->renderCommandEncoderWithDescriptor(pass);
    if (!enc) return;
    enc->setRenderPipelineState(i420 ? _i420RenderPipeLineState : _rgbrenderPipeLineState);

    const double dw = static_cast<double>(pass.texture->width()), dh = static_cast<double>(pass.texture->height());
    // Comes before vertices_changed is read below, so that a drawable of a new size counts as a
    // layout change in this same pass.
    if (dw != m_oldDisplayWidth || dh != m_oldDisplayHeight) {
        markLayoutChanged();
        m_oldDisplayWidth = dw;
        m_oldDisplayHeight = dh;
    }
    port = {0, 0, dw, dh, 0, 1};
    int angle;
    float aspect, offset, offset_v;
    mtl::BufferPtr rotate;
    {
        // Copies the settings together, so one pass cannot mix an old angle with a new rotation
        // matrix.
        std::lock_guard<std::recursive_mutex> lock(lock_);
        angle = _angle;
        aspect = _aspectRatio;
        offset = _offset;
        offset_v = _offset_v;
        rotate = rotateBuffer;
    }
    Geometry g = computeGeometry(_scalingMode.load(), angle, aspect, dw, dh, m_nWidth, m_nHeight,
                                 pass.texture->width(), pass.texture->height());
    g.tex_right = Uoffset - offset;
    g.tex_bottom = Voffset - offset_v;
    const bool layout = vertices_changed.load();
    // The quad depends only on layout values and is kept between frames that do not change them.
    if (layout) usageVertexBuffer = buildSquareVertice(g.scale_x, g.scale_y);
    enc->setViewport(g.viewport);
    // Without this call Metal's scissor covers the whole target, which suits the modes other than
    // 0.
    if (g.scissored) enc->setScissorRect(g.scissor);

    // The flag is cleared before the value is read. A setter that runs in between raises it again,
    // and the next pass writes the newer value.
    if (saturationChanged.exchange(false)) write_float(m_saturationBuffer, _saturation.load());
    if (contrastChanged.exchange(false)) write_float(m_contrastBuffer, _contrast.load());
    if (brightnessChanged.exchange(false)) write_float(m_brightnessBuffer, _brightness.load());

    // Shared by both passes so that they show the same picture with different quads. The slot
    // numbers must match the shader arguments: the I420 shader has its matrix in slot 0, which
    // moves the three adjustments up by one compared with RGB.
    auto bind = [&](const mtl::EncoderPtr& e, const mtl::BufferPtr& quad) {
        e->setVertexBuffer(quad, 0, 0);
        e->setVertexBuffer(rotate, 0, 1);
        if (i420) {
            // A nonzero transfer id selects the BT.2020 matrices, zero BT.709. The luma offset
            // follows the same range flag as the matrix, since the two only fit together as a
            // pair.
            const bool full = _fullRange.load(), bt2020 = _transfer_id.load() != 0;
            e->setFragmentBuffer(bt2020 ? (full ? m_fragMatrixBufferbt_2020_full : m_fragMatrixBufferbt_2020)
                                        : (full ? m_fragMatrixBufferbt_709_full : m_fragMatrixBufferbt_709),
                                 0, 0);
            e->setFragmentBuffer(m_saturationBuffer, 0, 1);
            e->setFragmentBuffer(m_contrastBuffer, 0, 2);
            e->setFragmentBuffer(m_brightnessBuffer, 0, 3);
            e->setFragmentBuffer(full ? m_lumaOffsetFull : m_lumaOffsetLimited, 0, 4);
            for (int i = 0; i < 3; ++i) {
                e->setFragmentTexture(m_texture[i], i);
                e->setFragmentSamplerState(samplerState, i);
            }
        } else {
            e->setFragmentBuffer(m_saturationBuffer, 0, 0);
            e->setFragmentBuffer(m_contrastBuffer, 0, 1);
            e->setFragmentBuffer(m_brightnessBuffer, 0, 2);
            e->setFragmentTexture(m_texture[0], 0);
            e->setFragmentSamplerState(samplerState, 0);
        }
    };
    bind(enc, usageVertexBuffer);
    enc->drawPrimitives(0, 4);
    enc->endEncoding();
    // Presentation has to be scheduled before the commit, as a committed command buffer takes no
    // more work.
    cb->presentDrawable(drawable);
    cb->commit();
    // Waiting here lets the next upload and write_float change textures and buffers in place
    // without meeting a running GPU pass.
    cb->waitUntilCompleted();
    counters_.draws++;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        last_geometry_ = g;
    }

    const auto pipeline2 = i420 ? _i420RenderPipeLineState2 : _rgbrenderPipeLineState2;
    if (rgbaTexture && _renderTarget != nullptr && pipeline2) {
        // This quad is never scaled, as the buffer already has the picture's shape, but a changed
        // data offset moves its texture edges.
        if (layout) usageVertexBuffer2 = buildSquareVertice(1, 1);
        auto cb2 = commandQueue->commandBuffer();
        mtl::RenderPassDescriptor p2;
        p2.texture = rgbaTexture;
        p2.clearColor = {0, 0, 0, 1};
        auto e2 = cb2->renderCommandEncoderWithDescriptor(p2);
        e2->setRenderPipelineState(pipeline2);
        e2->setViewport({0, 0, static_cast<double>(CVPixelBufferGetWidth(_renderTarget)),
                         static_cast<double>(CVPixelBufferGetHeight(_renderTarget)), 0, 1});
        bind(e2, usageVertexBuffer2);
        e2->drawPrimitives(0, 4);
        e2->endEncoding();
        cb2->commit();
        // Once this returns, the pixel buffer holds the finished picture and the CPU can read it.
        cb2->waitUntilCompleted();
        counters_.callback_passes++;
    }
    vertices_changed = false;
    m_receiverData = false;
    postFirstRender();
}

// Announces the first completed draw once per view, on the main queue.
void VURAppleMetalVideoView::postFirstRender() {
    const void* observer;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        observer = p_observer;
    }
    // The exchange lets one caller through even if two arrive together. clean clears the same
    // flag, so a view torn down before its first picture posts nothing.
    if (!_isFirstRender.exchange(false)) return;
    counters_.first_render_posts++;
    // Keeps the view alive until the notification, which carries its address, has been delivered.
    Ptr self = shared_from_this();
    std::map<std::string, const void*> info{{"objectPointer", observer}};
    main_queue().async([self, info] {
        platform::NotificationCenter::default_center().post(kFirstRenderNotification, self.get(), info);
    });
}

// Returns null for a plane outside 0 to 2, and for one that the current picture format does not
// use.
mtl::TexturePtr VURAppleMetalVideoView::chromaTexture(int plane) const {
    return plane >= 0 && plane < 3 ? m_texture[plane] : nullptr;
}

// --- teardown -----------------------------------------------------------------------------

void VURAppleMetalVideoView::clean() {
    _isFirstRender = false;
    // Waits for an upload that is still filling textures.
    std::lock_guard<std::mutex> lock(m_textureLock);
    // Upload methods, setAngle and createOutputBufferWidth test device first, so with it gone they
    // create no new Metal objects.
    device.reset();
    _rgbrenderPipeLineState.reset();
    _rgbrenderPipeLineState2.reset();
    _i420RenderPipeLineState.reset();
    _i420RenderPipeLineState2.reset();
    commandQueue.reset();
    library.reset();
    samplerState.reset();
    usageVertexBuffer.reset();
    usageVertexBuffer2.reset();
    for (auto& t : m_texture) t.reset();
    releaseCallbackBuffer();
}

}  // namespace vur_apple
