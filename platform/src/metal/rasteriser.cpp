// Render passes of the CPU GPU: recording, clearing and rasterising.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/metal.h"
#include "worker_pool.h"

namespace platform::metal {

// One recorded draw with everything it needs to run later, at commit.
struct RenderCommandEncoder::Draw {
    PipelinePtr pipeline;
    Viewport viewport;
    ScissorRect scissor;
    bool has_scissor = false;
    Slot vertex[Bindings::kSlots], fragment[Bindings::kSlots];
    TexturePtr textures[Bindings::kSlots];
    SamplerPtr samplers[Bindings::kSlots];
};

struct CommandBuffer::Pass {
    RenderPassDescriptor desc;
    std::vector<RenderCommandEncoder::Draw> draws;
};

namespace {

struct WinVertex {
    double x, y;
    float u, v;
};

inline double edge(const WinVertex& a, const WinVertex& b, double px, double py) {
    return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

// Whether a point exactly on edge a->b belongs to the triangle. Triangles are
// oriented alike, so an edge shared by two of them runs in opposite
// directions and exactly one of them takes the point.
inline bool owns_edge(const WinVertex& a, const WinVertex& b) {
    const double dy = b.y - a.y, dx = b.x - a.x;
    return dy < 0 || (dy == 0 && dx > 0);
}

struct Triangle {
    WinVertex v[3];
    double area;
    bool tl[3];
    double ymin, ymax, xmin, xmax;

    bool setup(WinVertex a, WinVertex b, WinVertex c) {
        area = edge(a, b, c.x, c.y);
        if (area == 0) return false;
        if (area < 0) {
            std::swap(b, c);
            area = -area;
        }
        v[0] = a, v[1] = b, v[2] = c;
        tl[0] = owns_edge(v[1], v[2]);
        tl[1] = owns_edge(v[2], v[0]);
        tl[2] = owns_edge(v[0], v[1]);
        xmin = std::min({a.x, b.x, c.x}), xmax = std::max({a.x, b.x, c.x});
        ymin = std::min({a.y, b.y, c.y}), ymax = std::max({a.y, b.y, c.y});
        return true;
    }

    // Barycentric weights when (px, py) is covered.
    bool cover(double px, double py, double w[3]) const {
        const double e0 = edge(v[1], v[2], px, py), e1 = edge(v[2], v[0], px, py), e2 = edge(v[0], v[1], px, py);
        if (e0 < 0 || e1 < 0 || e2 < 0) return false;
        if ((e0 == 0 && !tl[0]) || (e1 == 0 && !tl[1]) || (e2 == 0 && !tl[2])) return false;
        w[0] = e0 / area, w[1] = e1 / area, w[2] = e2 / area;
        return true;
    }
};

void fill_bindings(Bindings& b, const RenderCommandEncoder::Draw& d, bool fragment) {
    for (int i = 0; i < Bindings::kSlots; ++i) {
        const auto& s = fragment ? d.fragment[i] : d.vertex[i];
        if (s.buffer && s.offset <= s.buffer->length()) {
            b.buffers[i] = static_cast<const uint8_t*>(s.buffer->contents()) + s.offset;
            b.buffer_lengths[i] = s.buffer->length() - s.offset;
        }
        if (fragment) {
            b.textures[i] = d.textures[i].get();
            b.samplers[i] = d.samplers[i].get();
        }
    }
}

void run_draw(Texture& target, const RenderCommandEncoder::Draw& d) {
    const RenderPipelineDescriptor& pd = d.pipeline->descriptor();
    if (pd.colorPixelFormat != target.pixelFormat()) return;  // Metal's validation would refuse it
    Bindings vb, fb;
    fill_bindings(vb, d, false);
    fill_bindings(fb, d, true);

    WinVertex wv[4];
    const Viewport& vp = d.viewport;
    for (uint32_t i = 0; i < 4; ++i) {
        const VertexOut o = pd.vertexFunction->vertex()(i, vb);
        const double w = o.position.w != 0 ? o.position.w : 1.0;
        wv[i].x = vp.originX + (o.position.x / w + 1.0) * 0.5 * vp.width;
        wv[i].y = vp.originY + (1.0 - o.position.y / w) * 0.5 * vp.height;
        wv[i].u = o.texCoords[0];
        wv[i].v = o.texCoords[1];
    }
    Triangle tris[2];
    const bool ok0 = tris[0].setup(wv[0], wv[1], wv[2]);
    const bool ok1 = tris[1].setup(wv[1], wv[3], wv[2]);

    // Covered rectangle: target, scissor and viewport.
    double x0 = 0, y0 = 0, x1 = static_cast<double>(target.width()), y1 = static_cast<double>(target.height());
    if (d.has_scissor) {
        x0 = std::max<double>(x0, d.scissor.x), y0 = std::max<double>(y0, d.scissor.y);
        x1 = std::min<double>(x1, static_cast<double>(d.scissor.x + d.scissor.width));
        y1 = std::min<double>(y1, static_cast<double>(d.scissor.y + d.scissor.height));
    }
    const double vx0 = std::min(vp.originX, vp.originX + vp.width), vx1 = std::max(vp.originX, vp.originX + vp.width);
    const double vy0 = std::min(vp.originY, vp.originY + vp.height), vy1 = std::max(vp.originY, vp.originY + vp.height);
    const long row_first = std::max(0L, static_cast<long>(std::floor(std::max(y0, vy0 - 0.5))));
    const long row_end = std::min(static_cast<long>(target.height()), static_cast<long>(std::ceil(std::min(y1, vy1))));
    if (row_end <= row_first) return;
    const long col_first = std::max(0L, static_cast<long>(std::floor(std::max(x0, vx0 - 0.5))));
    const long col_end = std::min(static_cast<long>(target.width()), static_cast<long>(std::ceil(std::min(x1, vx1))));
    if (col_end <= col_first) return;

    const FragmentFunction frag = pd.fragmentFunction->fragment();
    const std::size_t rows = static_cast<std::size_t>(row_end - row_first);
    const std::size_t bands = std::min<std::size_t>(rows, static_cast<std::size_t>(pool_width()) * 4);
    std::atomic<uint64_t> written{0};
    parallel_for(bands, [&](std::size_t band) {
        const long r0 = row_first + static_cast<long>(rows * band / bands);
        const long r1 = row_first + static_cast<long>(rows * (band + 1) / bands);
        uint64_t count = 0;
        for (long r = r0; r < r1; ++r) {
            const double py = r + 0.5;
            if (py < y0 || py >= y1 || py < vy0 || py >= vy1) continue;
            for (long c = col_first; c < col_end; ++c) {
                const double px = c + 0.5;
                if (px < x0 || px >= x1 || px < vx0 || px >= vx1) continue;
                double w[3];
                const Triangle* t = nullptr;
                if (ok0 && tris[0].cover(px, py, w)) {
                    t = &tris[0];
                } else if (ok1 && tris[1].cover(px, py, w)) {
                    t = &tris[1];
                } else {
                    continue;
                }
                VertexOut in;
                in.position = {static_cast<float>(px), static_cast<float>(py), 0, 1};
                in.texCoords[0] = static_cast<float>(w[0] * t->v[0].u + w[1] * t->v[1].u + w[2] * t->v[2].u);
                in.texCoords[1] = static_cast<float>(w[0] * t->v[0].v + w[1] * t->v[1].v + w[2] * t->v[2].v);
                target.write(static_cast<std::size_t>(c), static_cast<std::size_t>(r), frag(in, fb));
                ++count;
            }
        }
        written += count;
    });
    Device::counters().pixels_written += written.load();
}

// The load action's clear: the colour encoded once, then copied into every
// texel, in bands of rows like a draw.
void clear(Texture& t, const Float4& c) {
    const std::size_t w = t.width(), h = t.height(), bpp = bytes_per_pixel(t.pixelFormat());
    if (w == 0 || h == 0 || bpp == 0) return;
    t.write(0, 0, c);
    uint8_t texel[16];
    std::memcpy(texel, t.data(), bpp);
    std::vector<uint8_t> row(w * bpp);
    for (std::size_t x = 0; x < w; ++x) std::memcpy(&row[x * bpp], texel, bpp);
    const std::size_t bands = std::min<std::size_t>(h, static_cast<std::size_t>(pool_width()) * 4);
    parallel_for(bands, [&](std::size_t band) {
        for (std::size_t y = h * band / bands; y < h * (band + 1) / bands; ++y)
            std::memcpy(t.data() + y * t.bytesPerRow(), row.data(), row.size());
    });
}

}  // namespace

RenderCommandEncoder::RenderCommandEncoder(CommandBuffer* owner, RenderPassDescriptor pass)
    : owner_(owner), pass_(std::move(pass)) {
    if (pass_.texture) {
        viewport_ = {0, 0, static_cast<double>(pass_.texture->width()),
                     static_cast<double>(pass_.texture->height()), 0, 1};
    }
    auto p = std::make_shared<CommandBuffer::Pass>();
    p->desc = pass_;
    owner_->passes_.push_back(p);
}

void RenderCommandEncoder::setVertexBuffer(const BufferPtr& b, std::size_t offset, int index) {
    if (index >= 0 && index < Bindings::kSlots) vertex_[index] = {b, offset};
}
void RenderCommandEncoder::setFragmentBuffer(const BufferPtr& b, std::size_t offset, int index) {
    if (index >= 0 && index < Bindings::kSlots) fragment_[index] = {b, offset};
}
void RenderCommandEncoder::setFragmentTexture(const TexturePtr& t, int index) {
    if (index >= 0 && index < Bindings::kSlots) textures_[index] = t;
}
void RenderCommandEncoder::setFragmentSamplerState(const SamplerPtr& s, int index) {
    if (index >= 0 && index < Bindings::kSlots) samplers_[index] = s;
}

void RenderCommandEncoder::drawPrimitives(int vertex_start, int vertex_count) {
    if (!pipeline_ || vertex_start != 0 || vertex_count != 4 || owner_ == nullptr) return;
    Draw d;
    d.pipeline = pipeline_;
    d.viewport = viewport_;
    d.scissor = scissor_;
    d.has_scissor = has_scissor_;
    for (int i = 0; i < Bindings::kSlots; ++i) {
        d.vertex[i] = vertex_[i];
        d.fragment[i] = fragment_[i];
        d.textures[i] = textures_[i];
        d.samplers[i] = samplers_[i];
    }
    owner_->passes_.back()->draws.push_back(std::move(d));
}

void RenderCommandEncoder::endEncoding() { owner_ = nullptr; }

EncoderPtr CommandBuffer::renderCommandEncoderWithDescriptor(const RenderPassDescriptor& pass) {
    if (!pass.texture || committed_) return nullptr;
    return EncoderPtr(new RenderCommandEncoder(this, pass));
}

void CommandBuffer::commit() {
    if (committed_) return;
    committed_ = true;
    for (const auto& p : passes_) {
        Texture& t = *p->desc.texture;
        if (p->desc.loadAction == LoadAction::Clear) {
            const ClearColor& cc = p->desc.clearColor;
            clear(t, Float4{static_cast<float>(cc.red), static_cast<float>(cc.green), static_cast<float>(cc.blue),
                            static_cast<float>(cc.alpha)});
        }
        for (const auto& d : p->draws) run_draw(t, d);
        Device::counters().passes++;
    }
    passes_.clear();
    for (const auto& d : present_) d->present();
    present_.clear();
}

}  // namespace platform::metal
