// A Metal-like GPU that draws on the CPU.
//
// Objects mirror Metal's: a device with a name, command queue, buffers,
// textures, samplers, libraries and render pipelines; command buffers that
// record render passes and run them synchronously at commit(). They are
// reference-counted through std::shared_ptr, as Metal objects are.
//
// Shader functions are plain C++ functions, registered by name with
// register_vertex_function()/register_fragment_function(). A library made
// from a source text offers exactly the registered functions whose names
// appear in that text, so a pipeline that names a missing function fails as
// a failed compile would. The stand-in holds no colour maths: the functions
// read their bound buffers as raw bytes, with the layouts they declare.
//
// Rasterising (one render pass, one draw):
//   1. the vertex function runs for the 4 vertices of a triangle strip and
//      returns clip-space positions (w = 1) and one float2 attribute;
//   2. positions go through Metal's viewport transform (normalised y up,
//      window y down): x_w = ox + (x + 1)/2 * w, y_w = oy + (1 - y)/2 * h;
//   3. a pixel is covered when its centre (+0.5) lies inside a triangle, by
//      the top-left rule, inside the viewport rectangle, the scissor
//      rectangle and the target; the two triangles of the strip write each
//      covered pixel exactly once;
//   4. the attribute is interpolated linearly and the fragment function's
//      float4 is encoded into the target's format.
// The rows of the target are split into bands over the device's worker pool
// (see set_worker_count()); the bytes written do not depend on the number of
// workers.
//
// Row path: a draw whose quad lands on an axis-aligned rectangle (the
// vertex stage may turn it by a multiple of 90 degrees) and whose fragment
// function has an affine form (register_fragment_function with a form: its
// output is a fixed 3x4 matrix applied to the samples of its textures) is
// run row by row instead: each covered row's texture lines are blended once,
// resampled along the row and put through the matrix by vector kernels (AVX2
// when the CPU has it, else portable ones chosen at run time), then encoded
// by a packer for the target's format. It covers exactly the pixels the
// triangles would and samples at the same coordinates; its values differ
// from the per-pixel path only by float rounding (under one code value of an
// 8-bit target). A clear followed by such a draw writes each texel once.
// set_draw_path() forces one path, for tests and benchmarks.
//
// Output encoding: BGRA8Unorm and RGB10A2Unorm clamp to 0..1 and round to
// nearest; RGBA16Float stores IEEE half (round to nearest even), unclamped.
// Sampling: linear or nearest, clamp to edge, texel centres at half a texel;
// unorm formats read value / (2^bits - 1).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/export.h"

namespace platform::metal {

// Metal's MTLPixelFormat numbers.
enum class PixelFormat : uint32_t {
    Invalid = 0,
    R8Unorm = 10,
    R16Unorm = 20,
    BGRA8Unorm = 80,
    RGB10A2Unorm = 90,
    RGBA16Float = 115,
};

PLATFORM_API std::size_t bytes_per_pixel(PixelFormat f);

struct Float4 {
    float x = 0, y = 0, z = 0, w = 0;
};

struct Region {
    std::size_t x = 0, y = 0, width = 0, height = 0;
};

class PLATFORM_API Texture {
public:
    // Owning storage, zero-filled.
    Texture(PixelFormat format, std::size_t width, std::size_t height);
    // Shares `bytes` (rows of `bytes_per_row`) kept alive by `keep`.
    Texture(PixelFormat format, std::size_t width, std::size_t height, uint8_t* bytes,
            std::size_t bytes_per_row, std::shared_ptr<void> keep);

    PixelFormat pixelFormat() const { return format_; }
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bytesPerRow() const { return stride_; }

    // Copies rows of `bytes_per_row` into `region` of mipmap level 0.
    void replaceRegion(Region region, int mipmap_level, const void* bytes, std::size_t bytes_per_row);
    // Copies `region` out, rows of `bytes_per_row`.
    void getBytes(void* out, std::size_t bytes_per_row, Region region) const;

    // The texel (x, y) as normalised floats in RGBA order.
    Float4 read(std::size_t x, std::size_t y) const;
    // Encodes `c` into texel (x, y) by the rules above.
    void write(std::size_t x, std::size_t y, const Float4& c);

    const uint8_t* data() const { return bytes_; }
    uint8_t* data() { return bytes_; }

private:
    PixelFormat format_;
    std::size_t width_, height_, stride_;
    std::vector<uint8_t> own_;
    uint8_t* bytes_;
    std::shared_ptr<void> keep_;
};
using TexturePtr = std::shared_ptr<Texture>;

class PLATFORM_API Buffer {
public:
    explicit Buffer(std::size_t length) : bytes_(length) {}
    Buffer(const void* bytes, std::size_t length);
    void* contents() { return bytes_.data(); }
    const void* contents() const { return bytes_.data(); }
    std::size_t length() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};
using BufferPtr = std::shared_ptr<Buffer>;

enum class SamplerFilter { Nearest, Linear };

struct SamplerDescriptor {
    SamplerFilter minFilter = SamplerFilter::Nearest;
    SamplerFilter magFilter = SamplerFilter::Nearest;
};

class PLATFORM_API SamplerState {
public:
    explicit SamplerState(const SamplerDescriptor& d) : desc_(d) {}
    const SamplerDescriptor& descriptor() const { return desc_; }
    // Samples at normalised (u, v), clamped to edge.
    Float4 sample(const Texture& t, float u, float v) const;

private:
    SamplerDescriptor desc_;
};
using SamplerPtr = std::shared_ptr<SamplerState>;

// What a shader function sees of the encoder's bindings.
struct Bindings {
    static constexpr int kSlots = 8;
    const uint8_t* buffers[kSlots] = {};
    std::size_t buffer_lengths[kSlots] = {};
    const Texture* textures[kSlots] = {};
    const SamplerState* samplers[kSlots] = {};
};

struct VertexOut {
    Float4 position;         // clip space
    float texCoords[2] = {};  // interpolated
};

using VertexFunction = VertexOut (*)(uint32_t vertex_id, const Bindings& vertex_bindings);
using FragmentFunction = Float4 (*)(const VertexOut& in, const Bindings& fragment_bindings);

// What a fragment function computes, when it is an affine function of its
// samples for the bindings of a draw:
//   inputs 3: s = (red of texture 0, red of texture 1, red of texture 2),
//             each through the sampler of the same slot; alpha 1;
//   inputs 4: s = the RGBA sample of texture 0 through sampler 0; alpha is
//             the sample's alpha;
//   rgb = matrix x (s0, s1, s2, 1), samples normalised as sample() gives them.
struct AffineFragment {
    int inputs = 0;
    float matrix[3][4] = {};
};
// Fills `out` and returns true when the function is affine for `bindings`;
// false sends the draw through the per-pixel path.
using AffineFragmentForm = bool (*)(const Bindings& fragment_bindings, AffineFragment* out);

// Registers a shader function under `name` (process-wide; a second
// registration of the same name replaces the first). A fragment function may
// come with its affine form; the two must agree.
PLATFORM_API void register_vertex_function(const std::string& name, VertexFunction fn);
PLATFORM_API void register_fragment_function(const std::string& name, FragmentFunction fn,
                                             AffineFragmentForm form = nullptr);

class PLATFORM_API Function {
public:
    enum class Kind { Vertex, Fragment };
    Function(std::string name, Kind kind, VertexFunction v, FragmentFunction f, AffineFragmentForm form = nullptr)
        : name_(std::move(name)), kind_(kind), vertex_(v), fragment_(f), affine_(form) {}
    const std::string& name() const { return name_; }
    Kind kind() const { return kind_; }
    VertexFunction vertex() const { return vertex_; }
    FragmentFunction fragment() const { return fragment_; }
    AffineFragmentForm affine() const { return affine_; }

private:
    std::string name_;
    Kind kind_;
    VertexFunction vertex_;
    FragmentFunction fragment_;
    AffineFragmentForm affine_;
};
using FunctionPtr = std::shared_ptr<Function>;

class PLATFORM_API Library {
public:
    explicit Library(std::string source) : source_(std::move(source)) {}
    // The registered function of that name when the source text names it.
    FunctionPtr newFunctionWithName(const std::string& name) const;

private:
    std::string source_;
};
using LibraryPtr = std::shared_ptr<Library>;

struct RenderPipelineDescriptor {
    FunctionPtr vertexFunction;
    FunctionPtr fragmentFunction;
    PixelFormat colorPixelFormat = PixelFormat::Invalid;
};

class PLATFORM_API RenderPipelineState {
public:
    explicit RenderPipelineState(const RenderPipelineDescriptor& d) : desc_(d) {}
    const RenderPipelineDescriptor& descriptor() const { return desc_; }

private:
    RenderPipelineDescriptor desc_;
};
using PipelinePtr = std::shared_ptr<RenderPipelineState>;

struct ClearColor {
    double red = 0, green = 0, blue = 0, alpha = 0;
};
enum class LoadAction { DontCare, Load, Clear };
enum class StoreAction { DontCare, Store };

struct RenderPassDescriptor {
    TexturePtr texture;  // colour attachment 0
    LoadAction loadAction = LoadAction::Clear;
    ClearColor clearColor;
    StoreAction storeAction = StoreAction::Store;
};

struct Viewport {
    double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 1;
};
struct ScissorRect {
    std::size_t x = 0, y = 0, width = 0, height = 0;
};

// A presentable target: the layer's drawable. present() runs at commit.
class PLATFORM_API Drawable {
public:
    virtual ~Drawable() = default;
    virtual TexturePtr texture() const = 0;
    virtual void present() = 0;
};
using DrawablePtr = std::shared_ptr<Drawable>;

class Device;
class CommandBuffer;

class PLATFORM_API RenderCommandEncoder {
public:
    void setRenderPipelineState(const PipelinePtr& p) { pipeline_ = p; }
    void setViewport(const Viewport& v) { viewport_ = v; has_viewport_ = true; }
    void setScissorRect(const ScissorRect& s) { scissor_ = s; has_scissor_ = true; }
    void setVertexBuffer(const BufferPtr& b, std::size_t offset, int index);
    void setFragmentBuffer(const BufferPtr& b, std::size_t offset, int index);
    void setFragmentTexture(const TexturePtr& t, int index);
    void setFragmentSamplerState(const SamplerPtr& s, int index);
    // Only 4-vertex triangle strips are drawn.
    void drawPrimitives(int vertex_start, int vertex_count);
    void endEncoding();

    // Internal: one recorded draw.
    struct Slot {
        BufferPtr buffer;
        std::size_t offset = 0;
    };
    struct Draw;

private:
    friend class CommandBuffer;
    RenderCommandEncoder(CommandBuffer* owner, RenderPassDescriptor pass);
    CommandBuffer* owner_;
    RenderPassDescriptor pass_;
    PipelinePtr pipeline_;
    Viewport viewport_;
    ScissorRect scissor_;
    bool has_viewport_ = false, has_scissor_ = false;
    Slot vertex_[Bindings::kSlots], fragment_[Bindings::kSlots];
    TexturePtr textures_[Bindings::kSlots];
    SamplerPtr samplers_[Bindings::kSlots];
};
using EncoderPtr = std::shared_ptr<RenderCommandEncoder>;

class PLATFORM_API CommandBuffer {
public:
    explicit CommandBuffer(Device* device) : device_(device) {}
    EncoderPtr renderCommandEncoderWithDescriptor(const RenderPassDescriptor& pass);
    void presentDrawable(const DrawablePtr& d) { present_.push_back(d); }
    // Runs the recorded passes, then presents.
    void commit();
    void waitUntilCompleted() {}

private:
    friend class RenderCommandEncoder;
    struct Pass;
    Device* device_;
    std::vector<std::shared_ptr<Pass>> passes_;
    std::vector<DrawablePtr> present_;
    bool committed_ = false;
};
using CommandBufferPtr = std::shared_ptr<CommandBuffer>;

class PLATFORM_API CommandQueue {
public:
    explicit CommandQueue(Device* device) : device_(device) {}
    CommandBufferPtr commandBuffer() { return std::make_shared<CommandBuffer>(device_); }

private:
    Device* device_;
};
using CommandQueuePtr = std::shared_ptr<CommandQueue>;

// Counters for tests.
struct DeviceCounters {
    std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> pipelines{0};
    std::atomic<uint64_t> textures{0};
    std::atomic<uint64_t> pixels_written{0};
    std::atomic<uint64_t> row_draws{0};  // draws taken by the row path
};

class PLATFORM_API Device {
public:
    // The system default device, named by platform::metal_device_name() at
    // the time of the call.
    static std::shared_ptr<Device> createSystemDefaultDevice();

    const std::string& name() const { return name_; }
    CommandQueuePtr newCommandQueue() { return std::make_shared<CommandQueue>(this); }
    BufferPtr newBufferWithBytes(const void* bytes, std::size_t length);
    BufferPtr newBufferWithLength(std::size_t length);
    TexturePtr newTexture(PixelFormat format, std::size_t width, std::size_t height);
    SamplerPtr newSamplerState(const SamplerDescriptor& d);
    LibraryPtr newLibraryWithSource(const std::string& source, std::string* error);
    // Null with `error` set when a function is missing or of the wrong kind,
    // or the pixel format is Invalid.
    PipelinePtr newRenderPipelineState(const RenderPipelineDescriptor& d, std::string* error);

    // Process-wide counters of every device.
    static DeviceCounters& counters();
    // Threads that draw one pass, the committing thread included, for every
    // device; 0 restores the default: one fewer than the processors this
    // process may run on (its CPU affinity), at least 1 and at most 8, so
    // that the thread feeding the pictures keeps a processor of its own.
    static void set_worker_count(unsigned n);
    static unsigned worker_count();

    // Which path draws: Auto takes the row path where it applies (vector
    // kernels when the CPU has AVX2, FMA and F16C); General draws every quad
    // through the triangle rasteriser; Portable takes the row path with the
    // kernels that need no vector extension.
    enum class DrawPath { Auto, General, Portable };
    static void set_draw_path(DrawPath p);
    static DrawPath draw_path();
    // Whether the row path runs the vector kernels on this CPU.
    static bool vector_kernels();

    explicit Device(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};
using DevicePtr = std::shared_ptr<Device>;

// IEEE half conversions (round to nearest even).
PLATFORM_API uint16_t float_to_half(float f);
PLATFORM_API float half_to_float(uint16_t h);

}  // namespace platform::metal
