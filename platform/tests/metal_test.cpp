// The CPU GPU: rasterising, sampling, pixel formats, libraries.
#include "platform/metal.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <cstring>
#include <vector>

namespace mtl = platform::metal;

namespace {

// Test shaders. The vertex function reads 20-byte vertices (float3 position,
// float2 texture coordinate) from buffer 0 and a column-major 4x4 matrix from
// buffer 1.
mtl::VertexOut test_vertex(uint32_t vid, const mtl::Bindings& b) {
    float v[5], m[16];
    // A vertex is five floats, so vertex 3 starts at byte 60. Copying with memcpy asks no
    // alignment of the buffer.
    std::memcpy(v, b.buffers[0] + vid * 20, 20);
    std::memcpy(m, b.buffers[1], 64);
    mtl::VertexOut o;
    const float p[4] = {v[0], v[1], v[2], 1};
    float r[4] = {};
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) r[row] += m[col * 4 + row] * p[col];
    o.position = {r[0], r[1], r[2], r[3]};
    o.texCoords[0] = v[3];
    o.texCoords[1] = v[4];
    return o;
}

// The interpolated coordinate becomes red and green, so a test can read it straight from the
// target.
mtl::Float4 coords_fragment(const mtl::VertexOut& in, const mtl::Bindings&) {
    return {in.texCoords[0], in.texCoords[1], 0, 1};
}

// Needs a texture and a sampler in slot 0; draw() binds them only when DrawArgs has a texture.
mtl::Float4 texture_fragment(const mtl::VertexOut& in, const mtl::Bindings& b) {
    return b.samplers[0]->sample(*b.textures[0], in.texCoords[0], in.texCoords[1]);
}

// Counts the writes of each pixel of a 64 x 64 target.
std::atomic<int> g_writes[64 * 64];
mtl::Float4 counting_fragment(const mtl::VertexOut& in, const mtl::Bindings&) {
    // The position is in pixels, so cutting off the fraction gives the pixel: (3.5, 2.5) is index
    // 2 * 64 + 3 = 131. A target larger than 64 x 64 would index past the array. The counters are
    // atomic because several workers may shade at once.
    g_writes[static_cast<int>(in.position.y) * 64 + static_cast<int>(in.position.x)]++;
    return {1, 1, 1, 1};
}

// An affine function of the RGBA sample, with its affine form.
constexpr float kMix[3][4] = {{0, 0.5f, 0, 0.25f}, {0, 0, 1, 0}, {1.2f, 0, 0, -0.1f}};
mtl::Float4 mixing_fragment(const mtl::VertexOut& in, const mtl::Bindings& b) {
    const mtl::Float4 t = b.samplers[0]->sample(*b.textures[0], in.texCoords[0], in.texCoords[1]);
    float o[3];
    // The fourth column is a constant added to each channel. Green 1 gives red 0.5 + 0.25 = 0.75,
    // while blue is 1.2 * red - 0.1 and so runs from -0.1 to 1.1, which makes the target format
    // deal with values outside 0 to 1. Alpha passes through unchanged.
    for (int r = 0; r < 3; ++r) o[r] = kMix[r][0] * t.x + kMix[r][1] * t.y + kMix[r][2] * t.z + kMix[r][3];
    return {o[0], o[1], o[2], t.w};
}
// Describes mixing_fragment as a matrix so that a draw can take the row path. Both read kMix and
// must stay equivalent, or the path comparison below fails. Without a texture or sampler there is
// no such form, and it returns false.
bool mixing_affine(const mtl::Bindings& b, mtl::AffineFragment* out) {
    if (b.textures[0] == nullptr || b.samplers[0] == nullptr) return false;
    out->inputs = 4;
    std::memcpy(out->matrix, kMix, sizeof kMix);
    return true;
}

// The text only names functions; their bodies are the C++ functions registered in SetUp. A new
// test shader needs both its registration and its name here, or the lookup gives null.
const char* kSource =
    "vertex test_vertex; fragment coords_fragment; texture_fragment; counting_fragment; mixing_fragment;";

struct Quad {
    float v[20];
};
// The corners run bottom left, bottom right, top left, top right, each as x, y, z, u, v. Clip
// space has y upwards while v grows downwards, so the bottom corners carry v = 1 and the first
// texture row ends up at the top.
Quad full_quad() {
    return {{-1, -1, 0, 0, 1, 1, -1, 0, 1, 1, -1, 1, 0, 0, 0, 1, 1, 0, 1, 0}};
}

std::vector<float> rotation(double degrees) {
    // The sign is flipped so that positive degrees turn clockwise with y upwards. At 90 the cosine
    // is 0 and the sine -1, which takes the top left corner (-1, 1) to (1, 1), the top right.
    const double t = -degrees * M_PI / 180.0;
    return {float(std::cos(t)), float(std::sin(t)), 0, 0, float(-std::sin(t)), float(std::cos(t)), 0, 0,
            0, 0, 1, 0, 0, 0, 0, 1};
}

class MetalTest : public ::testing::Test {
protected:
    void SetUp() override {
        mtl::register_vertex_function("test_vertex", test_vertex);
        mtl::register_fragment_function("coords_fragment", coords_fragment);
        mtl::register_fragment_function("texture_fragment", texture_fragment);
        mtl::register_fragment_function("counting_fragment", counting_fragment);
        // This one is registered with its affine form, which the row path test relies on.
        mtl::register_fragment_function("mixing_fragment", mixing_fragment, mixing_affine);
        device_ = mtl::Device::createSystemDefaultDevice();
        library_ = device_->newLibraryWithSource(kSource, nullptr);
        ASSERT_TRUE(library_);
    }
    void TearDown() override {
        // The worker count and the draw path belong to the whole Device class, so a test's choice
        // would leak into the next one. Zero brings back the default count.
        mtl::Device::set_worker_count(0);
        mtl::Device::set_draw_path(mtl::Device::DrawPath::Auto);
    }

    mtl::PipelinePtr pipeline(const char* fragment, mtl::PixelFormat f) {
        mtl::RenderPipelineDescriptor d;
        d.vertexFunction = library_->newFunctionWithName("test_vertex");
        d.fragmentFunction = library_->newFunctionWithName(fragment);
        d.colorPixelFormat = f;
        std::string error;
        auto p = device_->newRenderPipelineState(d, &error);
        // An ASSERT would not compile here, as it returns nothing from a function that must return
        // a pipeline.
        EXPECT_TRUE(p) << error;
        return p;
    }

    // The viewport and scissor are borrowed pointers and must live until draw() returns; null
    // leaves the encoder's own settings in place.
    struct DrawArgs {
        const char* fragment = "coords_fragment";
        double angle = 0;
        Quad quad = full_quad();
        const mtl::Viewport* viewport = nullptr;
        const mtl::ScissorRect* scissor = nullptr;
        mtl::TexturePtr texture;
        mtl::SamplerFilter filter = mtl::SamplerFilter::Nearest;
    };

    void draw(const mtl::TexturePtr& target, const DrawArgs& a) {
        auto cb = device_->newCommandQueue()->commandBuffer();
        mtl::RenderPassDescriptor pass;
        pass.texture = target;
        // Clearing to zero alpha lets tests tell drawn pixels from untouched ones, since the
        // shaders they use for that write alpha 1.
        pass.clearColor = {0, 0, 0, 0};
        auto enc = cb->renderCommandEncoderWithDescriptor(pass);
        enc->setRenderPipelineState(pipeline(a.fragment, target->pixelFormat()));
        if (a.viewport) enc->setViewport(*a.viewport);
        if (a.scissor) enc->setScissorRect(*a.scissor);
        const auto m = rotation(a.angle);
        // The buffer slots must match test_vertex: 80 bytes of vertices in slot 0 and the 64-byte
        // matrix in slot 1.
        enc->setVertexBuffer(device_->newBufferWithBytes(a.quad.v, sizeof a.quad.v), 0, 0);
        enc->setVertexBuffer(device_->newBufferWithBytes(m.data(), 64), 0, 1);
        if (a.texture) {
            enc->setFragmentTexture(a.texture, 0);
            mtl::SamplerDescriptor sd;
            sd.minFilter = sd.magFilter = a.filter;
            enc->setFragmentSamplerState(device_->newSamplerState(sd), 0);
        }
        enc->drawPrimitives(0, 4);
        enc->endEncoding();
        cb->commit();
        // Callers read the target as soon as draw() returns, so the commands must have finished by
        // then.
        cb->waitUntilCompleted();
    }

    mtl::DevicePtr device_;
    mtl::LibraryPtr library_;
};

TEST_F(MetalTest, FullQuadGivesEachPixelCentresTextureCoordinate) {
    auto target = device_->newTexture(mtl::PixelFormat::RGBA16Float, 8, 4);
    draw(target, {});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            const mtl::Float4 p = target->read(x, y);
            // Sampling is at pixel centres: column 0 of 8 expects 0.5 / 8 = 0.0625. Row 0 expects
            // the smallest v, so rows count from the top. The tolerance allows for half-float
            // rounding.
            EXPECT_NEAR(p.x, (x + 0.5) / 8, 1e-3) << x << "," << y;
            EXPECT_NEAR(p.y, (y + 0.5) / 4, 1e-3) << x << "," << y;
            EXPECT_EQ(p.w, 1.0f);
        }
}

TEST_F(MetalTest, ViewportAndScissorLimitTheRowsWritten) {
    auto target = device_->newTexture(mtl::PixelFormat::BGRA8Unorm, 1000, 1000);
    // Each rectangle decides one edge. The viewport spans 218.75 to 781.25 and the scissor 218 to
    // 780. Row 218 has its centre at 218.5, above the viewport, so it is left out; row 780 has its
    // centre at 780.5, inside the viewport but past the scissor.
    const mtl::Viewport vp{0, 218.75, 1000, 562.5, 0, 1};
    const mtl::ScissorRect sc{0, 218, 1000, 562};
    DrawArgs a;
    a.viewport = &vp;
    a.scissor = &sc;
    draw(target, a);
    // Row centres inside both rectangles: 219.5 .. 779.5.
    for (int y = 0; y < 1000; ++y) {
        const bool inside = y >= 219 && y <= 779;
        // The first and last columns are checked as well, since neither rectangle may narrow the
        // width.
        for (int x : {0, 500, 999})
            EXPECT_EQ(target->read(x, y).w, inside ? 1.0f : 0.0f) << "row " << y << " column " << x;
    }
}

TEST_F(MetalTest, NinetyDegreeMatrixTurnsThePictureClockwise) {
    // 2 x 2 BGRA texture: red, green / blue, white.
    auto tex = device_->newTexture(mtl::PixelFormat::BGRA8Unorm, 2, 2);
    // Bytes are in B, G, R, A order, so 0, 0, 255, 255 is red.
    const uint8_t px[16] = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255};
    tex->replaceRegion({0, 0, 2, 2}, 0, px, 8);
    auto target = device_->newTexture(mtl::PixelFormat::BGRA8Unorm, 240, 320);
    DrawArgs a;
    a.fragment = "texture_fragment";
    a.angle = 90;
    a.texture = tex;
    draw(target, a);
    // The points are the middles of the target's four quarters, far from any texel border, so
    // nearest filtering gives pure texels and the colours can be compared exactly.
    struct {
        int x, y;
        float r, g, b;
        const char* what;
    } const cases[] = {
        {180, 80, 1, 0, 0, "top-left texel at the top right"},
        {180, 240, 0, 1, 0, "top-right texel at the bottom right"},
        {60, 80, 0, 0, 1, "bottom-left texel at the top left"},
        {60, 240, 1, 1, 1, "bottom-right texel at the bottom left"},
    };
    for (const auto& c : cases) {
        const mtl::Float4 p = target->read(c.x, c.y);
        EXPECT_EQ(p.x, c.r) << c.what;
        EXPECT_EQ(p.y, c.g) << c.what;
        EXPECT_EQ(p.z, c.b) << c.what;
    }
}

TEST_F(MetalTest, EveryCoveredPixelIsWrittenOnce) {
    for (double angle : {0.0, 37.0, 90.0, 211.0}) {
        // The counters are global and would otherwise still hold the previous angle's writes.
        for (auto& w : g_writes) w = 0;
        auto target = device_->newTexture(mtl::PixelFormat::BGRA8Unorm, 64, 64);
        DrawArgs a;
        a.fragment = "counting_fragment";
        a.angle = angle;
        a.quad = {{-0.6f, -0.6f, 0, 0, 1, 0.6f, -0.6f, 0, 1, 1, -0.6f, 0.6f, 0, 0, 0, 0.6f, 0.6f, 0, 1, 0}};
        const uint64_t before = mtl::Device::counters().pixels_written;
        draw(target, a);
        int covered = 0;
        for (int i = 0; i < 64 * 64; ++i) {
            // The quad is drawn as triangles that share an edge; a pixel on that edge must go to
            // one of them, not to both.
            EXPECT_LE(g_writes[i].load(), 1) << "angle " << angle << " pixel " << i;
            const bool written = target->read(i % 64, i / 64).w == 1.0f;
            // The count comes from the shader and the alpha from the target, so a pixel shaded but
            // not stored, or stored without shading, is caught.
            EXPECT_EQ(written, g_writes[i].load() == 1);
            covered += written;
        }
        // The quad covers 0.36 of the target, whatever its turn.
        EXPECT_NEAR(covered, 0.36 * 64 * 64, 40) << "angle " << angle;
        // Device counters add up over the whole process, so only the difference across this draw
        // means anything.
        EXPECT_EQ(mtl::Device::counters().pixels_written - before, static_cast<uint64_t>(covered));
    }
}

TEST_F(MetalTest, OneWorkerAndEightWorkersWriteTheSameBytes) {
    auto tex = device_->newTexture(mtl::PixelFormat::BGRA8Unorm, 37, 23);
    std::vector<uint8_t> px(37 * 23 * 4);
    // A repeatable pattern: 251 is prime, so the bytes pass through all values from 0 to 250
    // before repeating. Runs of the test thus compare the same picture.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7919 % 251);
    tex->replaceRegion({0, 0, 37, 23}, 0, px.data(), 37 * 4);
    std::vector<uint8_t> out[2];
    for (int i = 0; i < 2; ++i) {
        mtl::Device::set_worker_count(i == 0 ? 1 : 8);
        // The 173 rows do not divide evenly by eight, and the turned quad leaves slanted edges, so
        // workers get unequal shares.
        auto target = device_->newTexture(mtl::PixelFormat::RGBA16Float, 301, 173);
        DrawArgs a;
        a.fragment = "texture_fragment";
        a.angle = 23;
        a.texture = tex;
        a.filter = mtl::SamplerFilter::Linear;
        draw(target, a);
        // The copy takes rows as tightly packed, 301 pixels of 8 bytes each.
        out[i].assign(target->data(), target->data() + 301 * 173 * 8);
    }
    EXPECT_EQ(out[0], out[1]);
}

// The default pool follows the CPUs the calling thread may run on, keeping
// one for the thread that feeds the pictures.
TEST(MetalWorkers, DefaultWidthIsOneFewerThanTheAllowedProcessors) {
    mtl::Device::set_worker_count(0);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const unsigned n = static_cast<unsigned>(CPU_COUNT(&all));
    // One processor would give 0 and is raised to 1, four give 3, and sixteen give 15, which is
    // cut to 8.
    EXPECT_EQ(mtl::Device::worker_count(), std::clamp(n - 1, 1u, 8u));
    std::vector<int> cpus;
    // The two processors are picked from the allowed set, because setting the affinity to none but
    // forbidden ones fails.
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    unsigned with_two = 0, with_one = 0;
    // With a thread id of 0, sched_setaffinity changes just the calling thread. Doing it on a
    // short-lived thread keeps the narrowed mask away from the other tests. It also requires
    // worker_count() to look at the caller's mask at each call instead of remembering a first
    // answer.
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus) CPU_SET(c, &set);
        if (sched_setaffinity(0, sizeof set, &set) == 0) with_two = mtl::Device::worker_count();
        CPU_ZERO(&set);
        CPU_SET(cpus[0], &set);
        if (sched_setaffinity(0, sizeof set, &set) == 0) with_one = mtl::Device::worker_count();
    }).join();
    EXPECT_EQ(with_one, 1u);
    // On a machine with a single allowed processor the first measurement was really made with one,
    // so it says nothing about two.
    if (cpus.size() == 2) {
        EXPECT_EQ(with_two, 1u) << "two processors: the caller draws alone";
    }
    mtl::Device::set_worker_count(3);
    EXPECT_EQ(mtl::Device::worker_count(), 3u) << "an explicit count wins";
    mtl::Device::set_worker_count(0);
}

// The row path against the per-pixel path: both filters, every quarter turn
// and a turn it must leave to the triangles, a viewport and scissor that
// cut the quad, each target format, one worker and eight.
TEST_F(MetalTest, RowPathMatchesThePerPixelPath) {
    auto tex = device_->newTexture(mtl::PixelFormat::BGRA8Unorm, 29, 17);
    std::vector<uint8_t> px(29 * 17 * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7919 % 251);
    tex->replaceRegion({0, 0, 29, 17}, 0, px.data(), 29 * 4);
    // The viewport starts at a fraction and above the target, reaching past its right and bottom
    // edges (73.5 and 48 against 71 and 41). The scissor lies inside both, so it sets the rows and
    // columns drawn while the viewport shifts what they sample.
    const mtl::Viewport vp{3.5, -2, 70, 50, 0, 1};
    const mtl::ScissorRect sc{5, 1, 60, 33};
    for (auto format : {mtl::PixelFormat::BGRA8Unorm, mtl::PixelFormat::RGB10A2Unorm, mtl::PixelFormat::RGBA16Float})
        for (auto filter : {mtl::SamplerFilter::Nearest, mtl::SamplerFilter::Linear})
            for (double angle : {0.0, 90.0, 180.0, 270.0, 23.0})
                for (bool cut : {false, true}) {
                    SCOPED_TRACE("format " + std::to_string(int(format)) + " angle " + std::to_string(angle) +
                                 (filter == mtl::SamplerFilter::Linear ? " linear" : " nearest") + (cut ? " cut" : ""));
                    std::vector<uint8_t> out[4];
                    // Run 0 is the per-pixel reference, run 1 the automatic choice, run 2 the
                    // portable kernels, and run 3 repeats run 1 with eight workers.
                    const mtl::Device::DrawPath paths[4] = {mtl::Device::DrawPath::General, mtl::Device::DrawPath::Auto,
                                                            mtl::Device::DrawPath::Portable, mtl::Device::DrawPath::Auto};
                    for (int i = 0; i < 4; ++i) {
                        mtl::Device::set_draw_path(paths[i]);
                        mtl::Device::set_worker_count(i == 3 ? 8 : 1);
                        auto target = device_->newTexture(format, 71, 41);
                        DrawArgs a;
                        a.fragment = "mixing_fragment";
                        a.angle = angle;
                        a.texture = tex;
                        a.filter = filter;
                        if (cut) a.viewport = &vp, a.scissor = &sc;
                        const uint64_t rows = mtl::Device::counters().row_draws;
                        draw(target, a);
                        // Without this check the comparison could pass with each run quietly
                        // taking the per-pixel path. At 23 degrees target rows do not follow
                        // texture rows or columns, so no run may count as a row draw.
                        const bool row_path = paths[i] != mtl::Device::DrawPath::General && angle != 23.0;
                        EXPECT_EQ(mtl::Device::counters().row_draws - rows, row_path ? 1u : 0u);
                        out[i].assign(target->data(), target->data() + target->bytesPerRow() * 41);
                    }
                    mtl::Device::set_draw_path(mtl::Device::DrawPath::Auto);
                    // Runs of the same path must agree byte for byte; different paths may round
                    // differently and are held to one step of the format below.
                    EXPECT_EQ(out[1], out[3]) << "the same bytes with one worker and eight";
                    for (int i : {1, 2}) {
                        // The saved bytes are put back into textures so that read() decodes them,
                        // whatever the format.
                        auto a = mtl::Texture(format, 71, 41, out[0].data(), 71 * mtl::bytes_per_pixel(format), nullptr);
                        auto b = mtl::Texture(format, 71, 41, out[i].data(), 71 * mtl::bytes_per_pixel(format), nullptr);
                        // One step is the gap between neighbouring stored values. Half floats have
                        // no single gap; between 1 and 2 it is 1/1024, so the ten-bit step serves
                        // for them too.
                        const float step = format == mtl::PixelFormat::BGRA8Unorm ? 1.0f / 255
                                           : format == mtl::PixelFormat::RGB10A2Unorm ? 1.0f / 1023 : 1.0f / 1023;
                        // Alpha has only two bits in RGB10A2, so one step there is 1/3. Scaling by
                        // step / alpha_step turns that into 1/1023, and a single limit covers all
                        // four channels.
                        const float alpha_step = format == mtl::PixelFormat::RGB10A2Unorm ? 1.0f / 3 : step;
                        float worst = 0;
                        for (std::size_t y = 0; y < 41; ++y)
                            for (std::size_t x = 0; x < 71; ++x) {
                                const mtl::Float4 p = a.read(x, y), q = b.read(x, y);
                                worst = std::max({worst, std::fabs(p.x - q.x), std::fabs(p.y - q.y),
                                                  std::fabs(p.z - q.z), std::fabs(p.w - q.w) * (step / alpha_step)});
                            }
                        // The small margin keeps a difference of exactly one step from failing
                        // through float rounding.
                        EXPECT_LE(worst, step * 1.001f) << (i == 1 ? "vector kernels" : "portable kernels");
                    }
                }
}

TEST(MetalSampler, BilinearMidpointsClampToEdgeAndSixteenBitUnorm) {
    mtl::SamplerDescriptor sd;
    sd.minFilter = sd.magFilter = mtl::SamplerFilter::Linear;
    const mtl::SamplerState s(sd);
    mtl::Texture t(mtl::PixelFormat::R8Unorm, 2, 1);
    const uint8_t px[2] = {0, 255};
    t.replaceRegion({0, 0, 2, 1}, 0, px, 2);
    const struct {
        float u, want;
    } cases[] = {{0.0f, 0}, {0.25f, 0}, {0.375f, 0.25f}, {0.5f, 0.5f}, {0.75f, 1}, {1.0f, 1}};
    // With two texels the centres lie at u 0.25 and 0.75. At 0.375 the position is 0.375 * 2 - 0.5
    // = 0.25, a quarter of the way from 0 to 1. Outside the centres the edge texel is repeated, so
    // u 0 gives 0 and u 1 gives 1.
    for (const auto& c : cases) EXPECT_NEAR(s.sample(t, c.u, 0.5f).x, c.want, 1e-6) << "u " << c.u;

    mtl::Texture t16(mtl::PixelFormat::R16Unorm, 1, 1);
    const uint16_t v = 1000;
    t16.replaceRegion({0, 0, 1, 1}, 0, &v, 2);
    EXPECT_FLOAT_EQ(s.sample(t16, 0.5f, 0.5f).x, 1000.0f / 65535.0f);
}

TEST(MetalFormats, Bgra8RoundsAtHalfSteps) {
    mtl::Texture t(mtl::PixelFormat::BGRA8Unorm, 1, 1);
    const struct {
        float in;
        uint8_t want;
    } cases[] = {{0.49f / 255, 0}, {0.51f / 255, 1}, {254.49f / 255, 254}, {254.51f / 255, 255},
                 {-1.0f, 0},       {2.0f, 255},      {0.5f, 128}};
    // Values are clamped before they are rounded: -1 stores 0 and 2 stores 255. 0.5 is 127.5 steps
    // and goes up to 128.
    for (const auto& c : cases) {
        t.write(0, 0, {c.in, 0, 0, 1});
        EXPECT_EQ(t.data()[2], c.want) << c.in * 255;  // red is the third byte
    }
}

TEST(MetalFormats, Rgb10A2PacksTenBitChannels) {
    mtl::Texture t(mtl::PixelFormat::RGB10A2Unorm, 1, 1);
    t.write(0, 0, {1.0f, 0.5f, 0.0f, 1.0f});
    uint32_t v;
    std::memcpy(&v, t.data(), 4);
    // Red sits in the lowest ten bits, then green and blue, with alpha in the top two. Green 0.5 *
    // 1023 is 511.5, stored as 512, so it reads back as slightly more than 0.5.
    EXPECT_EQ(v & 0x3ffu, 1023u);
    EXPECT_EQ((v >> 10) & 0x3ffu, 512u);
    EXPECT_EQ((v >> 20) & 0x3ffu, 0u);
    EXPECT_EQ(v >> 30, 3u);
    EXPECT_NEAR(t.read(0, 0).y, 512.0 / 1023, 1e-6);
}

TEST(MetalFormats, HalfFloatsKeepValuesOutsideZeroToOne) {
    mtl::Texture t(mtl::PixelFormat::RGBA16Float, 1, 1);
    t.write(0, 0, {1.0877f, -0.0181f, 0.0374f, 1});
    const mtl::Float4 p = t.read(0, 0);
    EXPECT_NEAR(p.x, 1.0877f, 1e-3);
    EXPECT_NEAR(p.y, -0.0181f, 1e-4);
    EXPECT_NEAR(p.z, 0.0374f, 1e-4);
    // Round to nearest even, and the bit patterns of known values.
    const struct {
        float in;
        uint16_t bits;
    } cases[] = {{1.0f, 0x3c00}, {-2.0f, 0xc000}, {1.0f + 1.0f / 2048, 0x3c00}, {1.0f + 3.0f / 2048, 0x3c02},
                 {65520.0f, 0x7c00}, {5.960464477539063e-08f, 0x0001}};
    // 1 + 1/2048 lies midway between 0x3c00 and 0x3c01 and goes down to the even one; 1 + 3/2048
    // lies between 0x3c01 and 0x3c02 and goes up. 65520 is midway past the largest finite half,
    // 65504, and becomes infinity. The last value is 2^-24, the smallest subnormal.
    for (const auto& c : cases) EXPECT_EQ(mtl::float_to_half(c.in), c.bits) << c.in;
}

TEST_F(MetalTest, PipelineWithAnUnknownFunctionFails) {
    mtl::RenderPipelineDescriptor d;
    d.vertexFunction = library_->newFunctionWithName("test_vertex");
    d.fragmentFunction = library_->newFunctionWithName("no_such_function");
    // The format and vertex function are valid, which leaves the missing fragment function as the
    // one reason to fail. The failure must give both a null pipeline and a message.
    d.colorPixelFormat = mtl::PixelFormat::BGRA8Unorm;
    EXPECT_EQ(d.fragmentFunction, nullptr);
    std::string error;
    EXPECT_EQ(device_->newRenderPipelineState(d, &error), nullptr);
    EXPECT_FALSE(error.empty());
    // A registered function that the source does not name is missing too.
    auto other = device_->newLibraryWithSource("vertex test_vertex only", nullptr);
    EXPECT_EQ(other->newFunctionWithName("coords_fragment"), nullptr);
    EXPECT_NE(other->newFunctionWithName("test_vertex"), nullptr);
}

}  // namespace
