// VURAppleMetalVideoView: the video output's view. It owns a view node with
// a CAMetalLayer in the host's view tree, switches the layer between
// standard range and HDR/EDR states per picture, uploads pictures into
// textures and draws them with the shader library (rotation, crop, fill mode,
// YUV to RGB, saturation, contrast, brightness), and renders a second copy
// into a BGRA pixel buffer for the output's frame callback.
//
// Threads:
//   main thread   create() (through getNewView), setFrame, setFrameToBoundsOfView,
//                 mtkViewDrawableSizeWillChange, reshapeByScreenChange, and the
//                 queued layer changes and first-render posts;
//   output thread resetMetalWithTransfer, the setters, uploads and draws,
//                 createOutputBufferWidth, cleanAndRelease.
// Layer changes are queued on the main queue and never waited for: the output
// thread must not block on a main thread that may be stopping the player. A
// queued change carries its own state; while one for a state is pending, a
// request for the same state queues nothing. hasResetMetalPixel is raised by
// the change once it has run and read by the uploads, which rebuild their
// pipelines for the layer's new pixel format; until then draws are skipped.
//
// Locks: the view lock (recursive) guards the display link, the observer,
// the angle, aspect ratio and crop; m_textureLock guards pipelines and
// textures. The layer guards its own state. Neither lock is held while the
// other is taken, and no lock is held while posting to the main queue.
//
// Kept behaviours worth knowing:
//   - a picture whose HDR flag differs from the previous one is neither
//     uploaded nor drawn, and the HDR layer change is applied again for the
//     next picture (a switch drops one picture and applies the change twice);
//   - brightness 1.00 (the engine's 100 %) darkens every channel by 0.01;
//     1.01 is neutral;
//   - in fill mode 0 nothing is visible until an aspect ratio was set;
//   - every SDR picture, BT.601 included, uses the BT.709 matrix; the matrix
//     follows the transfer type, not the colour space;
//   - the chroma centre 128/255 - 0.5 leaves a bias below one level.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/corevideo.h"
#include "platform/metal.h"
#include "platform/quartzcore.h"
#include "platform/views.h"

namespace vur_apple {

inline constexpr const char* kFirstRenderNotification = "VURMacFirstRenderNotification";

// What the view needs of the engine display it serves.
class DisplayLink {
public:
    virtual ~DisplayLink() = default;
    // One debug line into the engine log.
    virtual void log_debug(const std::string& line) = 0;
    // The screen changed: place the picture in a display of the backing size
    // and report that size to the engine. Called under the view lock.
    virtual void screen_changed(int backing_width, int backing_height) = 0;
};

// Counters for tests and benchmarks.
struct ViewCounters {
    std::atomic<uint64_t> uploads{0};           // pictures uploaded
    std::atomic<uint64_t> dropped_hdr_switch{0};  // pictures refused by the HDR-flag step
    std::atomic<uint64_t> draws{0};             // on-screen passes committed
    std::atomic<uint64_t> callback_passes{0};   // callback passes committed
    std::atomic<uint64_t> layer_changes_queued{0};
    std::atomic<uint64_t> layer_changes_run{0};
    std::atomic<uint64_t> first_render_posts{0};
};

class VURAppleMetalVideoView : public std::enable_shared_from_this<VURAppleMetalVideoView> {
public:
    using Ptr = std::shared_ptr<VURAppleMetalVideoView>;

    // Main thread: makes a view and stores it in *slot (one reference).
    static void getNewView(Ptr* slot);
    // Main thread only (null elsewhere): alloc + init.
    static Ptr create();
    ~VURAppleMetalVideoView();

    // --- set-up and layer states ---------------------------------------
    int initMetal();
    bool isArm() const;
    bool supportHDR() const { return _supportHDR; }
    int curFunc() const { return std::max(_tansfunc.load(), 0); }
    // The HDR transfer codes of resetMetalWithTransfer: the engine's
    // transfer-function numbering (TRANSFER_FUNC_SMPTE_ST2084 and
    // TRANSFER_FUNC_HLG, checked in apple.cpp); any other value is SDR.
    static constexpr int kTransferCodeSDR = 0;
    static constexpr int kTransferCodePQ = 6;
    static constexpr int kTransferCodeHLG = 8;
    void resetMetalWithTransfer(int code, bool hdr, bool p5);
    void reshapeByScreenChange();
    void setFrame(platform::Rect frame);
    void setFrameToBoundsOfView(platform::ViewStub* container);
    void mtkViewDrawableSizeWillChange(double width, double height);
    void setVoutDisplay(DisplayLink* display);
    void setObserver(const void* observer);
    void clean();
    // clean(); the caller then drops its reference.
    void cleanAndRelease() { clean(); }

    // --- drawing setters (output thread) --------------------------------
    void setAngle(int angle);
    void setAspectRatio(float ratio);
    void setDataOffet(float offset, float offset_v);  // sic: the view's interface spells it so
    void setTransfer_id(int transfer) { _transfer_id.store(transfer); }
    void setFullRange(bool full) { _fullRange.store(full); }
    void setScalingMode(unsigned mode);
    void setSaturation(float v);
    void setContrast(float v);
    void setBrightness(float v);
    void createOutputBufferWidth(int width, int height);
    CVPixelBufferRef renderTarget() const { return _renderTarget; }

    // --- uploads: each draws before it returns ---------------------------
    void renderBuffer(const uint8_t* bytes, std::size_t len, std::size_t perRow, int width, int height,
                      bool ishdr);
    // sampleBits: significant bits of a sample (8 for 1-byte samples; 9..16
    // for 2-byte samples, LSB-aligned, scaled to the full 16-bit range).
    void renderI420BufferY(const uint8_t* y, int yWidth, int yHeight, int ypitch, int ylines, const uint8_t* u,
                           int uWidth, int uHeight, int upitch, int ulines, const uint8_t* v, int vWidth,
                           int vHeight, int vpitch, int vlines, int bytePitch, int width, int height, bool ishdr,
                           int sampleBits = 0);

    // --- for the output and tests ----------------------------------------
    platform::ViewStub* node() const { return node_; }
    platform::MetalLayerPtr layer() const { return layer_; }
    const ViewCounters& counters() const { return counters_; }
    int textureWidth() const { return m_nWidth; }
    int textureHeight() const { return m_nHeight; }
    bool useHDR() const { return useHDR_.load(); }
    bool isFirstRenderPending() const { return _isFirstRender.load(); }
    // The viewport, scissor and quad scale of the last on-screen pass.
    struct Geometry {
        platform::metal::Viewport viewport;
        platform::metal::ScissorRect scissor;
        bool scissored = false;
        float scale_x = 1, scale_y = 1;
        float tex_right = 1, tex_bottom = 1;
    };
    Geometry lastGeometry() const {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        return last_geometry_;
    }
    platform::metal::TexturePtr chromaTexture(int plane) const;

    // Geometry of one pass, without drawing (fill mode, sizes, angle).
    static Geometry computeGeometry(unsigned mode, int angle, float aspect, double dw, double dh, int pw, int ph,
                                    std::size_t tw, std::size_t th);

private:
    VURAppleMetalVideoView();
    void queueLayerChange(bool hdr, int code, bool p5);
    void applyLayerChange(bool hdr, int code, bool p5);
    void log_through_display(const std::string& line);
    void markLayoutChanged() { vertices_changed.store(true); }
    bool hdrFlagStep(bool ishdr);
    int buildPipeline();
    void buildSamperState();
    platform::metal::BufferPtr buildSquareVertice(float w, float h);
    void draw();
    void drawInMTKView2();
    void drawPass(bool i420);
    void postFirstRender();
    void releaseCallbackBuffer();

    // view node and layer
    platform::ViewStub* node_ = nullptr;
    platform::MetalLayerPtr layer_;
    mutable std::recursive_mutex lock_;
    DisplayLink* vd = nullptr;
    const void* p_observer = nullptr;
    std::vector<std::string> pending_log_;
    std::atomic<bool> _isFirstRender{true};

    // Metal objects
    platform::metal::DevicePtr device;
    platform::metal::CommandQueuePtr commandQueue;
    platform::metal::LibraryPtr library;
    platform::metal::SamplerPtr samplerState;
    bool _supportHDR = false;
    static constexpr int kNoTransfer = -1;
    std::atomic<int> _tansfunc{kNoTransfer};
    std::atomic<bool> useHDR_{false};
    std::atomic<bool> hasResetMetalPixel{false};
    platform::metal::PixelFormat curPixelFormat = platform::metal::PixelFormat::Invalid;
    std::mutex m_textureLock;

    // the queued layer state (guarded by lock_)
    struct LayerRequest {
        bool hdr;
        int code;
        bool p5;
        bool operator==(const LayerRequest&) const = default;
    };
    bool has_pending_change_ = false;
    LayerRequest pending_change_{};

    // geometry
    int m_nWidth = 0, m_nHeight = 0;
    int _angle = 0;
    std::atomic<bool> hasAngleChange{false};
    float _aspectRatio = 0;
    float _offset = 0, _offset_v = 0;
    const float Uoffset = 1, Voffset = 1;
    std::atomic<unsigned> _scalingMode{0};
    std::atomic<bool> vertices_changed{true};
    double m_oldDisplayWidth = 0, m_oldDisplayHeight = 0;
    platform::metal::Viewport port;
    Geometry last_geometry_;

    // buffers
    platform::metal::BufferPtr usageVertexBuffer, usageVertexBuffer2, rotateBuffer;
    platform::metal::BufferPtr m_fragMatrixBufferbt_709, m_fragMatrixBufferbt_2020;
    platform::metal::BufferPtr m_fragMatrixBufferbt_709_full, m_fragMatrixBufferbt_2020_full;
    platform::metal::BufferPtr m_lumaOffsetLimited, m_lumaOffsetFull;
    platform::metal::BufferPtr m_saturationBuffer, m_contrastBuffer, m_brightnessBuffer;

    // adjustments
    std::atomic<float> _saturation{1}, _contrast{1}, _brightness{1.01f};
    std::atomic<bool> saturationChanged{true}, contrastChanged{true}, brightnessChanged{true};

    // colour
    std::atomic<int> _transfer_id{0};
    std::atomic<bool> _fullRange{false};

    // textures and pipelines
    platform::metal::TexturePtr m_texture[3];
    platform::metal::PipelinePtr _rgbrenderPipeLineState, _rgbrenderPipeLineState2;
    platform::metal::PipelinePtr _i420RenderPipeLineState, _i420RenderPipeLineState2;
    bool m_receiverData = false, hadRendered = false;
    // Widening of LSB-aligned samples of `bits` bits to 16 bits.
    struct Widening {
        int bits = 0;
        uint32_t max = 0, mul = 0, add = 0, shift = 0;
        bool exact = false;  // (v * mul + add) >> shift holds for every v
        static Widening For(int bits);
        void run(const uint8_t* in, uint16_t* out, std::size_t n) const;
    };
    Widening widen_;

    // callback buffer
    CVPixelBufferRef _renderTarget = nullptr;
    platform::MetalTextureCachePtr _renderCache;
    platform::metal::TexturePtr rgbaTexture;

    ViewCounters counters_;
};

}  // namespace vur_apple
