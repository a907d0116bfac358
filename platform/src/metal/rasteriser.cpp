// Render passes of the CPU GPU: recording, clearing and rasterising.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/metal.h"
#include "row_kernels.h"
#include "worker_pool.h"

namespace platform::metal {

// One recorded draw with everything it needs to run later, at commit.
struct RenderCommandEncoder::Draw {
    // Shared pointers, so pipeline, textures and samplers live until the pass has run even if the
    // caller drops them. Their contents are not copied: what a texture holds at commit is what
    // gets sampled.
    PipelinePtr pipeline;
    Viewport viewport;
    ScissorRect scissor;
    bool has_scissor = false;
    Slot vertex[Bindings::kSlots], fragment[Bindings::kSlots];
    TexturePtr textures[Bindings::kSlots];
    SamplerPtr samplers[Bindings::kSlots];
};

// Draws stay in recording order, since a later one overwrites an earlier one where they overlap.
struct CommandBuffer::Pass {
    RenderPassDescriptor desc;
    std::vector<RenderCommandEncoder::Draw> draws;
};

namespace {

// Window coordinates are in pixels with y going down; pixel (c, r) has its centre at (c + 0.5, r +
// 0.5).
struct WinVertex {
    double x, y;
    float u, v;
};

// Twice the signed area of triangle a, b, p: for (0,0), (4,0) and (0,3) it is 4 * 3 = 12. The sign
// tells on which side of a->b the point lies, and 0 means on the line.
inline double edge(const WinVertex& a, const WinVertex& b, double px, double py) {
    return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

// Whether a point exactly on edge a->b belongs to the triangle. Triangles are
// oriented alike, so an edge shared by two of them runs in opposite
// directions and exactly one of them takes the point.
inline bool owns_edge(const WinVertex& a, const WinVertex& b) {
    // With the positive orientation setup() produces, this picks left edges (going up) and top
    // edges (going right). A centre exactly on the left border is drawn, one on the right border
    // is not.
    const double dy = b.y - a.y, dx = b.x - a.x;
    return dy < 0 || (dy == 0 && dx > 0);
}

struct Triangle {
    WinVertex v[3];
    // Twice the true area, the same scale as edge(), so their quotients are the weights.
    double area;
    bool tl[3];
    double ymin, ymax, xmin, xmax;

    // Returns false for a triangle without area, which cover() could not divide by. Swapping two
    // corners makes the area positive, so cover() has to test for one sign only.
    bool setup(WinVertex a, WinVertex b, WinVertex c) {
        area = edge(a, b, c.x, c.y);
        if (area == 0) return false;
        if (area < 0) {
            std::swap(b, c);
            area = -area;
        }
        v[0] = a, v[1] = b, v[2] = c;
        // Edge i lies opposite corner i, so its edge() value over the area is the weight of corner
        // i. tl[] has to follow the same numbering.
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
        // The three weights add up to 1; at v[0] they are 1, 0, 0. w is written only on success.
        w[0] = e0 / area, w[1] = e1 / area, w[2] = e2 / area;
        return true;
    }
};

void fill_bindings(Bindings& b, const RenderCommandEncoder::Draw& d, bool fragment) {
    for (int i = 0; i < Bindings::kSlots; ++i) {
        const auto& s = fragment ? d.fragment[i] : d.vertex[i];
        // An offset equal to the length is accepted and leaves 0 readable bytes; a larger one
        // leaves the slot as it was. The pointers are borrowed, so the draw must outlive the
        // bindings.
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

// The four vertices in window coordinates.
void window_vertices(const RenderCommandEncoder::Draw& d, const Bindings& vb, WinVertex wv[4]) {
    const RenderPipelineDescriptor& pd = d.pipeline->descriptor();
    const Viewport& vp = d.viewport;
    for (uint32_t i = 0; i < 4; ++i) {
        const VertexOut o = pd.vertexFunction->vertex()(i, vb);
        // A zero w counts as 1, which avoids a division by zero.
        const double w = o.position.w != 0 ? o.position.w : 1.0;
        // Maps -1..1 to the viewport, with y flipped because window rows go down: in a 640 x 480
        // viewport at the origin, (0, 1) lands on (320, 0).
        wv[i].x = vp.originX + (o.position.x / w + 1.0) * 0.5 * vp.width;
        wv[i].y = vp.originY + (1.0 - o.position.y / w) * 0.5 * vp.height;
        wv[i].u = o.texCoords[0];
        wv[i].v = o.texCoords[1];
    }
}

// What limits a draw besides its triangles: the target and scissor
// rectangle (x0..x1, y0..y1), the viewport rectangle and the rows and
// columns worth visiting.
struct Bounds {
    double x0, y0, x1, y1;
    double vx0, vx1, vy0, vy1;
    long row_first, row_end, col_first, col_end;

    bool empty() const { return row_end <= row_first || col_end <= col_first; }
    // Lower sides are included and upper ones excluded, so two rectangles that touch never both
    // take a pixel. A pixel has to pass target, scissor and viewport.
    bool inside(double px, double py) const {
        return !(py < y0 || py >= y1 || py < vy0 || py >= vy1 || px < x0 || px >= x1 || px < vx0 || px >= vx1);
    }
};

Bounds draw_bounds(const Texture& target, const RenderCommandEncoder::Draw& d) {
    Bounds b;
    const Viewport& vp = d.viewport;
    b.x0 = 0, b.y0 = 0, b.x1 = static_cast<double>(target.width()), b.y1 = static_cast<double>(target.height());
    if (d.has_scissor) {
        b.x0 = std::max<double>(b.x0, d.scissor.x), b.y0 = std::max<double>(b.y0, d.scissor.y);
        b.x1 = std::min<double>(b.x1, static_cast<double>(d.scissor.x + d.scissor.width));
        b.y1 = std::min<double>(b.y1, static_cast<double>(d.scissor.y + d.scissor.height));
    }
    // min and max keep the rectangle in order when the viewport has a negative width or height.
    b.vx0 = std::min(vp.originX, vp.originX + vp.width), b.vx1 = std::max(vp.originX, vp.originX + vp.width);
    b.vy0 = std::min(vp.originY, vp.originY + vp.height), b.vy1 = std::max(vp.originY, vp.originY + vp.height);
    // A coarse range that may hold a row too many, as the exact test on pixel centres follows
    // later. With vy0 = 10.2 it starts at row 9, whose centre 9.5 is then rejected, while row 10
    // passes.
    b.row_first = std::max(0L, static_cast<long>(std::floor(std::max(b.y0, b.vy0 - 0.5))));
    b.row_end = std::min(static_cast<long>(target.height()), static_cast<long>(std::ceil(std::min(b.y1, b.vy1))));
    b.col_first = std::max(0L, static_cast<long>(std::floor(std::max(b.x0, b.vx0 - 0.5))));
    b.col_end = std::min(static_cast<long>(target.width()), static_cast<long>(std::ceil(std::min(b.x1, b.vx1))));
    return b;
}

// The general path: runs the fragment function once for each covered pixel centre. It handles any
// quad and any function, so commit() falls back on it whenever run_row_draw() declines.
void run_draw(Texture& target, const RenderCommandEncoder::Draw& d) {
    const RenderPipelineDescriptor& pd = d.pipeline->descriptor();
    if (pd.colorPixelFormat != target.pixelFormat()) return;  // Metal's validation would refuse it
    Bindings vb, fb;
    fill_bindings(vb, d, false);
    fill_bindings(fb, d, true);

    WinVertex wv[4];
    window_vertices(d, vb, wv);
    Triangle tris[2];
    // Four vertices form a strip of two triangles sharing the edge between 1 and 2. One without
    // area is left out on its own, and the other is still drawn.
    const bool ok0 = tris[0].setup(wv[0], wv[1], wv[2]);
    const bool ok1 = tris[1].setup(wv[1], wv[3], wv[2]);

    const Bounds bd = draw_bounds(target, d);
    if (bd.empty()) return;
    const long row_first = bd.row_first, row_end = bd.row_end, col_first = bd.col_first, col_end = bd.col_end;

    const FragmentFunction frag = pd.fragmentFunction->fragment();
    const std::size_t rows = static_cast<std::size_t>(row_end - row_first);
    // No more bands than rows, so each band has at least one.
    const std::size_t bands = std::min<std::size_t>(rows, static_cast<std::size_t>(pool_width()) * 4);
    std::atomic<uint64_t> written{0};
    parallel_for(bands, [&](std::size_t band) {
        // A band ends where the next begins: 10 rows in 4 bands split at 0, 2, 5, 7 and 10. No row
        // belongs to two bands, so texels are written without a lock.
        const long r0 = row_first + static_cast<long>(rows * band / bands);
        const long r1 = row_first + static_cast<long>(rows * (band + 1) / bands);
        uint64_t count = 0;
        for (long r = r0; r < r1; ++r) {
            const double py = r + 0.5;
            if (py < bd.y0 || py >= bd.y1 || py < bd.vy0 || py >= bd.vy1) continue;
            for (long c = col_first; c < col_end; ++c) {
                const double px = c + 0.5;
                if (px < bd.x0 || px >= bd.x1 || px < bd.vx0 || px >= bd.vx1) continue;
                double w[3];
                const Triangle* t = nullptr;
                // The first triangle that takes the pixel wins, so even a folded quad writes it
                // once.
                if (ok0 && tris[0].cover(px, py, w)) {
                    t = &tris[0];
                } else if (ok1 && tris[1].cover(px, py, w)) {
                    t = &tris[1];
                } else {
                    continue;
                }
                VertexOut in;
                in.position = {static_cast<float>(px), static_cast<float>(py), 0, 1};
                // Interpolated linearly in window space; the vertices' w plays no part in the
                // texture coordinates.
                in.texCoords[0] = static_cast<float>(w[0] * t->v[0].u + w[1] * t->v[1].u + w[2] * t->v[2].u);
                in.texCoords[1] = static_cast<float>(w[0] * t->v[0].v + w[1] * t->v[1].v + w[2] * t->v[2].v);
                // No blending: the result replaces the texel, alpha included.
                target.write(static_cast<std::size_t>(c), static_cast<std::size_t>(r), frag(in, fb));
                ++count;
            }
        }
        // Added once per band, so threads do not meet on the atomic for every pixel.
        written += count;
    });
    Device::counters().pixels_written += written.load();
}

// The load action's clear: the colour encoded once, then copied into every
// texel, in bands of rows like a draw.
void clear(Texture& t, const Float4& c) {
    const std::size_t w = t.width(), h = t.height(), bpp = bytes_per_pixel(t.pixelFormat());
    if (w == 0 || h == 0 || bpp == 0) return;
    // write() does the format's encoding; the bytes are then read back from texel (0, 0), where
    // the texture's data begins.
    t.write(0, 0, c);
    uint8_t texel[16];
    std::memcpy(texel, t.data(), bpp);
    // Holds texels only, so padding at the end of a row stays untouched.
    std::vector<uint8_t> row(w * bpp);
    for (std::size_t x = 0; x < w; ++x) std::memcpy(&row[x * bpp], texel, bpp);
    const std::size_t bands = std::min<std::size_t>(h, static_cast<std::size_t>(pool_width()) * 4);
    parallel_for(bands, [&](std::size_t band) {
        for (std::size_t y = h * band / bands; y < h * (band + 1) / bands; ++y)
            std::memcpy(t.data() + y * t.bytesPerRow(), row.data(), row.size());
    });
}

// --- the row path -----------------------------------------------------------------

std::atomic<int> g_draw_path{static_cast<int>(Device::DrawPath::Auto)};

// One input of an affine fragment function: a texture channel and how the
// sampler reads it.
struct Input {
    // Borrowed from the draw's bindings, which hold it while the draw runs.
    const Texture* texture = nullptr;
    bool linear = true;
    rows::Sample sample = rows::Sample::U8;
    std::ptrdiff_t elem = 1;  // bytes per texel
    int channel = 0;          // byte offset of the channel in a texel
    float norm = 1;           // raw value to sampled value
};

// A false result sends the whole draw to the general path, so a format not listed is merely
// slower.
bool describe_input(const Texture* t, const SamplerState* s, int channel_index, Input& in) {
    if (t == nullptr || s == nullptr || t->width() == 0 || t->height() == 0) return false;
    in.texture = t;
    in.linear = s->descriptor().magFilter != SamplerFilter::Nearest;
    switch (t->pixelFormat()) {
    case PixelFormat::R8Unorm:
        in.sample = rows::Sample::U8, in.elem = 1, in.channel = 0, in.norm = 1.0f / 255.0f;
        // A one-channel texture can serve as a separate plane, but not as the second, third or
        // fourth channel of a single texture.
        return channel_index == 0;
    case PixelFormat::R16Unorm:
        in.sample = rows::Sample::U16, in.elem = 2, in.channel = 0, in.norm = 1.0f / 65535.0f;
        return channel_index == 0;
    case PixelFormat::BGRA8Unorm: {
        static constexpr int kOffset[4] = {2, 1, 0, 3};  // R, G, B, A in BGRA memory order
        in.sample = rows::Sample::U8, in.elem = 4, in.channel = kOffset[channel_index], in.norm = 1.0f / 255.0f;
        return true;
    }
    default: return false;
    }
}

// Where a sample falls between two texels of an axis of `n` texels, as the
// sampler computes it (clamp to edge).
struct Tap {
    // The sample is i0 * (1 - w) + i1 * w; nearest sampling sets both indices alike and w to 0.
    int32_t i0, i1;
    float w;
};
// Linear taps are worked out in double from the exact coordinate, and a
// weight within 1e-4 of a texel centre is snapped to it, so that a picture
// drawn at its own size reads its lines straight (the per-pixel path,
// rounding the coordinate to float first, lands up to a few 1e-5 away).
inline Tap tap(double t, std::size_t n, bool linear) {
    const long last = static_cast<long>(n) - 1;
    if (!linear) {
        const float tf = static_cast<float>(t);
        const long i = std::clamp(static_cast<long>(std::floor(tf * static_cast<float>(n))), 0L, last);
        return {static_cast<int32_t>(i), static_cast<int32_t>(i), 0.0f};
    }
    // Texel centres lie at half positions, hence the 0.5. With n = 4 and t = 0.5, f is 1.5, so
    // texels 1 and 2 are mixed half and half.
    double f = t * static_cast<double>(n) - 0.5;
    const double nearest = std::nearbyint(f);
    if (std::fabs(f - nearest) < 1e-4) f = nearest;
    const double fl = std::floor(f);
    const long i = static_cast<long>(fl);
    // Clamping after the weight is taken is harmless at the borders: t = 0 with n = 4 gives f =
    // -0.5 and indices -1 and 0, both of which become 0, so any weight returns texel 0.
    return {static_cast<int32_t>(std::clamp(i, 0L, last)), static_cast<int32_t>(std::clamp(i + 1, 0L, last)),
            static_cast<float>(f - fl)};
}

// Draws `d` by rows when its quad lands on an axis-aligned rectangle and its
// fragment function has an affine form; false (nothing written) otherwise.
// With `clear_colour`, the rest of the target gets that colour in the same
// sweep, so every texel is written once.
bool run_row_draw(Texture& target, const RenderCommandEncoder::Draw& d, const Float4* clear_colour) {
    // All checks come before the first write to the target. That order must stay, since after a
    // false result commit() clears or draws the pass by the other path.
    if (static_cast<Device::DrawPath>(g_draw_path.load()) == Device::DrawPath::General) return false;
    const RenderPipelineDescriptor& pd = d.pipeline->descriptor();
    const PixelFormat tf = target.pixelFormat();
    if (pd.colorPixelFormat != tf || target.width() == 0 || target.height() == 0) return false;
    if (tf != PixelFormat::BGRA8Unorm && tf != PixelFormat::RGB10A2Unorm && tf != PixelFormat::RGBA16Float)
        return false;
    const AffineFragmentForm form = pd.fragmentFunction->affine();
    if (form == nullptr) return false;
    Bindings vb, fb;
    fill_bindings(vb, d, false);
    fill_bindings(fb, d, true);
    AffineFragment af;
    // Three inputs are separate one-channel textures in slots 0 to 2; four are the R, G, B and A
    // channels of the texture in slot 0.
    if (!form(fb, &af) || (af.inputs != 3 && af.inputs != 4)) return false;
    Input in[4];
    for (int k = 0; k < af.inputs; ++k) {
        const int slot = af.inputs == 3 ? k : 0;
        if (!describe_input(fb.textures[slot], fb.samplers[slot], af.inputs == 3 ? 0 : k, in[k])) return false;
    }

    // The quad must be an axis-aligned rectangle whose texture coordinates
    // follow the window axes (straight) or exchange them (a quarter turn).
    WinVertex wv[4];
    window_vertices(d, vb, wv);
    Triangle tris[2];
    // Both triangles are required, as one alone would not fill the rectangle that the rows assume.
    if (!tris[0].setup(wv[0], wv[1], wv[2]) || !tris[1].setup(wv[1], wv[3], wv[2])) return false;
    constexpr double kPixelSlack = 1e-3, kTexSlack = 1e-6;
    // In a parallelogram the sums of opposite corners agree, v0 + v3 = v1 + v2. Texture
    // coordinates must pass too, so that one linear mapping holds for both triangles.
    if (std::fabs(wv[0].x + wv[3].x - wv[1].x - wv[2].x) > kPixelSlack ||
        std::fabs(wv[0].y + wv[3].y - wv[1].y - wv[2].y) > kPixelSlack ||
        std::fabs(double(wv[0].u) + wv[3].u - wv[1].u - wv[2].u) > kTexSlack ||
        std::fabs(double(wv[0].v) + wv[3].v - wv[1].v - wv[2].v) > kTexSlack)
        return false;
    const double e1x = wv[1].x - wv[0].x, e1y = wv[1].y - wv[0].y, e2x = wv[2].x - wv[0].x, e2y = wv[2].y - wv[0].y;
    // One side at vertex 0 has to run horizontally and the other vertically, in either order;
    // together with the parallelogram test this makes a rectangle.
    if (!((std::fabs(e1y) < kPixelSlack && std::fabs(e2x) < kPixelSlack) ||
          (std::fabs(e1x) < kPixelSlack && std::fabs(e2y) < kPixelSlack)))
        return false;
    const double det = e1x * e2y - e2x * e1y;
    if (det == 0) return false;
    const double du1 = double(wv[1].u) - wv[0].u, du2 = double(wv[2].u) - wv[0].u;
    const double dv1 = double(wv[1].v) - wv[0].v, dv2 = double(wv[2].v) - wv[0].v;
    // Solves du1 = dudx * e1x + dudy * e1y and the same for side 2. With sides (640, 0) and (0,
    // 480) and u going 0 to 1 along the first, det is 307200, dudx 480 / 307200 = 1/640 and dudy
    // 0.
    const double dudx = (du1 * e2y - du2 * e1y) / det, dudy = (du2 * e1x - du1 * e2x) / det;
    const double dvdx = (dv1 * e2y - dv2 * e1y) / det, dvdy = (dv2 * e1x - dv1 * e2x) / det;
    const double ext_x = std::max(std::fabs(e1x), std::fabs(e2x)), ext_y = std::max(std::fabs(e1y), std::fabs(e2y));
    bool turned;
    // Slope times extent is the drift over the whole quad in texture units, so the slack means the
    // same for small and large quads.
    if (std::fabs(dudy) * ext_y < kTexSlack && std::fabs(dvdx) * ext_x < kTexSlack) {
        turned = false;
    } else if (std::fabs(dudx) * ext_x < kTexSlack && std::fabs(dvdy) * ext_y < kTexSlack) {
        // A quarter turn: u changes with y and v with x, so a target row reads a texture column.
        turned = true;
    } else {
        return false;
    }
    // Texture coordinate along the row (varies with x) and across (with y).
    const double along0 = turned ? wv[0].v : wv[0].u, along_dx = turned ? dvdx : dudx;
    const double across0 = turned ? wv[0].u : wv[0].v, across_dy = turned ? dudy : dvdy;
    auto along_at = [&](double px) { return along0 + along_dx * (px - wv[0].x); };
    auto across_at = [&](double py) { return across0 + across_dy * (py - wv[0].y); };

    // Coverage: exactly the triangles' rule, evaluated only near the edges.
    const Bounds bd = draw_bounds(target, d);
    const double rx0 = std::min({wv[0].x, wv[1].x, wv[2].x, wv[3].x});
    const double rx1 = std::max({wv[0].x, wv[1].x, wv[2].x, wv[3].x});
    const double ry0 = std::min({wv[0].y, wv[1].y, wv[2].y, wv[3].y});
    const double ry1 = std::max({wv[0].y, wv[1].y, wv[2].y, wv[3].y});
    // Has to agree with run_draw() pixel by pixel, or the two paths would cover different pixels
    // for the same quad.
    auto covered = [&](long c, long r) {
        const double px = c + 0.5, py = r + 0.5;
        if (!bd.inside(px, py)) return false;
        double w[3];
        return tris[0].cover(px, py, w) || tris[1].cover(px, py, w);
    };
    // Covered columns [a, b) of row r.
    auto span = [&](long r, long& a, long& b) {
        // An empty row is reported as a == b.
        a = b = 0;
        const double py = r + 0.5;
        // The 0.01 margin only skips rows that are clearly outside; a row near a border still gets
        // the exact test.
        if (bd.empty() || r < bd.row_first || r >= bd.row_end || py < ry0 - 0.01 || py > ry1 + 0.01) return;
        const long lo = bd.col_first, hi = bd.col_end;
        // Clamped as doubles: a quad may reach far outside the target.
        auto column = [&](double x, long min) {
            // First column whose centre is not left of x: 2.5 gives 2, whose centre is 2.5, and
            // 2.6 gives 3.
            return static_cast<long>(std::clamp(std::ceil(x - 0.5), static_cast<double>(min), static_cast<double>(hi)));
        };
        // The estimate from the rectangle may be off by rounding, so it is moved until covered()
        // agrees: left while the neighbour is covered, else right to the first covered column.
        long s = column(rx0, lo);
        if (s < hi && covered(s, r)) {
            while (s > lo && covered(s - 1, r)) --s;
        } else if (s > lo && covered(s - 1, r)) {
            for (--s; s > lo && covered(s - 1, r);) --s;
        } else {
            while (s < hi && !covered(s, r)) ++s;
        }
        if (s >= hi) return;
        // The same correction for the end, which is exclusive: rx1 = 10 gives 10, making column 9
        // the last. It starts no lower than s, so the span cannot turn negative.
        long e = column(rx1, s);
        if (e > s && covered(e - 1, r)) {
            while (e < hi && covered(e, r)) ++e;
        } else {
            while (e > s && !covered(e - 1, r)) --e;
        }
        a = s, b = e;
    };

    // Column tables, one per input (inputs of one size and filter share).
    const long width = static_cast<long>(target.width());
    // An empty range leaves the tables unfilled; span() then finds no columns and nothing reads
    // them.
    const long col_lo = bd.empty() ? 0 : bd.col_first, col_hi = bd.empty() ? 0 : bd.col_end;
    struct Table {
        std::vector<int32_t> i0, i1;
        std::vector<float> w;
        std::vector<int32_t> window;
        std::vector<uint8_t> narrow;
        rows::ColumnTable view;
        long first = 0, last = 0;  // line positions read
        std::size_t n = 0;
        bool linear = true;
    };
    Table tables[4];
    int table_of[4];
    std::size_t along_n[4], across_n[4];
    for (int k = 0; k < af.inputs; ++k) {
        const Texture& t = *in[k].texture;
        along_n[k] = turned ? t.height() : t.width();
        across_n[k] = turned ? t.width() : t.height();
        table_of[k] = k;
        // table_of[j] already names the table that was built, so the index never leads to an empty
        // one. Inputs of different height can still share, as only the length along the row
        // counts.
        for (int j = 0; j < k; ++j)
            if (along_n[j] == along_n[k] && in[j].linear == in[k].linear) table_of[k] = table_of[j];
        if (table_of[k] != k) continue;
        Table& tb = tables[k];
        tb.n = along_n[k], tb.linear = in[k].linear;
        // Eight spare entries, so that reading eight columns from any column of the target stays
        // inside the array.
        tb.i0.assign(static_cast<std::size_t>(width) + 8, 0);
        tb.i1.assign(static_cast<std::size_t>(width) + 8, 0);
        tb.w.assign(static_cast<std::size_t>(width) + 8, 0.0f);
        bool direct = col_hi > col_lo;
        // Start beyond both ends, so the first column sets them.
        long first = static_cast<long>(tb.n), last = 0;
        for (long c = col_lo; c < col_hi; ++c) {
            const Tap tp = tap(along_at(c + 0.5), tb.n, tb.linear);
            tb.i0[c] = tp.i0, tb.i1[c] = tp.i1, tb.w[c] = tp.w;
            // Direct means each column reads a single texel and the texel advances by one per
            // column. If column 100 reads texel 0, column 101 must read texel 1; a mirrored or
            // scaled picture fails.
            direct = direct && tp.w == 0.0f && tp.i0 - c == tb.i0[col_lo] - col_lo;
            first = std::min<long>(first, tp.i0), last = std::max<long>(last, tp.i1);
        }
        tb.first = first, tb.last = last;
        // Positions move one way along a row, so the ends of eight columns
        // bound what they read.
        tb.window.assign(static_cast<std::size_t>(width) + 8, -1);
        tb.narrow.assign(static_cast<std::size_t>(width) + 8, 0);
        for (long c = col_lo; c + 7 < col_hi; ++c) {
            const int32_t lo = std::min(tb.i0[c], tb.i0[c + 7]), hi = std::max(tb.i1[c], tb.i1[c + 7]);
            // Eight columns starting at c fit in 16 neighbouring positions. Linear sampling at two
            // texels per column just fits, spanning 7 * 2 + 1 = 15; at three it does not, and -1
            // remains.
            if (hi - lo <= 15) tb.window[c] = lo;
            // The stricter case, where 8 neighbouring positions are enough.
            tb.narrow[c] = hi - lo <= 7;
        }
        tb.view.i0 = tb.i0.data(), tb.view.i1 = tb.i1.data(), tb.view.w = tb.w.data(), tb.view.window = tb.window.data();
        tb.view.narrow = tb.narrow.data();
        tb.view.direct = direct;
        // Added to a column it gives its texel: -100 when column 100 reads texel 0.
        tb.view.offset = direct ? tb.i0[col_lo] - col_lo : 0;
    }

    // The matrix, with the inputs' normalisation and the target's scale.
    rows::RowShader shader;
    shader.inputs = af.inputs;
    shader.format = tf;
    // From 0..1 to the stored code: 10 bits go up to 1023 and the 2-bit alpha to 3, while half
    // floats keep their value.
    const float scale = tf == PixelFormat::BGRA8Unorm ? 255.0f : tf == PixelFormat::RGB10A2Unorm ? 1023.0f : 1.0f;
    const float alpha_scale = tf == PixelFormat::BGRA8Unorm ? 255.0f : tf == PixelFormat::RGB10A2Unorm ? 3.0f : 1.0f;
    for (int r = 0; r < 3; ++r) {
        // Folding both scales into the matrix saves two multiplications per pixel: a raw 255
        // becomes 255 / 255 * 1023 = 1023 with a coefficient of 1. The fourth column is a constant
        // and takes only the target's scale.
        for (int k = 0; k < 3; ++k) shader.matrix[r][k] = af.matrix[r][k] * in[k].norm * scale;
        shader.matrix[r][3] = af.matrix[r][3] * scale;
    }
    if (af.inputs == 4) {
        // alpha[0] scales the fourth input and alpha[1] is a constant, so three inputs give an
        // opaque result.
        shader.alpha[0] = in[3].norm * alpha_scale, shader.alpha[1] = 0;
    } else {
        shader.alpha[0] = 0, shader.alpha[1] = alpha_scale;
    }
    for (int k = 0; k < af.inputs; ++k) shader.table[k] = &tables[table_of[k]].view;

    const std::size_t bpp = bytes_per_pixel(tf);
    uint8_t texel[16] = {};
    if (clear_colour != nullptr) {
        // A one-texel texture of the same format does the encoding, so this colour has the same
        // bytes as one stored by clear().
        Texture one(tf, 1, 1);
        one.write(0, 0, *clear_colour);
        std::memcpy(texel, one.data(), bpp);
    }
    // With a clear every row is visited, even if the quad misses the target, because no separate
    // clear follows.
    long row_lo = 0, row_hi = static_cast<long>(target.height());
    if (clear_colour == nullptr) {
        if (bd.empty()) {
            // Nothing is visible, but the draw is done: false would only make run_draw() find the
            // same.
            Device::counters().row_draws++;
            return true;
        }
        // Half a pixel of slack on both sides; span() decides about the border rows.
        row_lo = static_cast<long>(std::clamp(std::floor(ry0 - 0.5), static_cast<double>(bd.row_first),
                                              static_cast<double>(bd.row_end)));
        row_hi = static_cast<long>(std::clamp(std::ceil(ry1 + 0.5), static_cast<double>(bd.row_first),
                                              static_cast<double>(bd.row_end)));
        if (row_hi <= row_lo) {
            Device::counters().row_draws++;
            return true;
        }
    }
    const std::size_t rows_n = static_cast<std::size_t>(row_hi - row_lo);
    const std::size_t bands = std::min<std::size_t>(rows_n, static_cast<std::size_t>(pool_width()) * 4);
    std::size_t line_len = 0;
    for (int k = 0; k < af.inputs; ++k) line_len = std::max(line_len, along_n[k]);
    line_len += 16;  // the vector kernels read 16 positions from a window's start
    std::atomic<uint64_t> written{0};
    parallel_for(bands, [&](std::size_t band) {
        const long r0 = row_lo + static_cast<long>(rows_n * band / bands);
        const long r1 = row_lo + static_cast<long>(rows_n * (band + 1) / bands);
        std::vector<float> lines(line_len * static_cast<std::size_t>(af.inputs));
        // Each band works on its own copy and its own lines, because the line and raw pointers
        // change with every row.
        rows::RowShader sh = shader;
        for (int k = 0; k < af.inputs; ++k) sh.line[k] = lines.data() + line_len * static_cast<std::size_t>(k);
        uint64_t count = 0;
        for (long r = r0; r < r1; ++r) {
            uint8_t* row = target.data() + static_cast<std::size_t>(r) * target.bytesPerRow();
            long a, b;
            span(r, a, b);
            if (clear_colour != nullptr) {
                // Only the parts left and right of the span are filled, as shade_row() overwrites
                // the covered texels.
                if (a < b) {
                    rows::fill_texels(row, texel, bpp, static_cast<std::size_t>(a));
                    rows::fill_texels(row + static_cast<std::size_t>(b) * bpp, texel, bpp,
                                      static_cast<std::size_t>(width - b));
                } else {
                    rows::fill_texels(row, texel, bpp, static_cast<std::size_t>(width));
                }
            }
            if (a >= b) continue;
            const double across = across_at(r + 0.5);
            for (int k = 0; k < af.inputs; ++k) {
                const Input& ik = in[k];
                const Texture& t = *ik.texture;
                // One tap serves the whole row, since the coordinate across does not change along
                // it.
                const Tap tp = tap(across, across_n[k], ik.linear);
                const Table& tb = tables[table_of[k]];
                rows::LineSource src;
                if (!turned) {
                    // Straight: two neighbouring texture rows, read texel by texel.
                    src.a = t.data() + static_cast<std::size_t>(tp.i0) * t.bytesPerRow() + ik.channel;
                    src.b = t.data() + static_cast<std::size_t>(tp.i1) * t.bytesPerRow() + ik.channel;
                    src.step = ik.elem;
                } else {
                    // Turned: two neighbouring texture columns, read downwards with the row stride
                    // as the step.
                    src.a = t.data() + static_cast<std::size_t>(tp.i0) * static_cast<std::size_t>(ik.elem) + ik.channel;
                    src.b = t.data() + static_cast<std::size_t>(tp.i1) * static_cast<std::size_t>(ik.elem) + ik.channel;
                    src.step = static_cast<std::ptrdiff_t>(t.bytesPerRow());
                }
                src.weight = tp.w;
                src.sample = ik.sample;
                // Read straight from the texture when there is nothing to blend.
                const bool raw = tb.view.direct && (tp.w == 0.0f || src.a == src.b) &&
                                 src.step == (ik.sample == rows::Sample::U16 ? 2 : 1);
                sh.raw[k] = raw ? src.a : nullptr;
                sh.raw_sample[k] = ik.sample;
                // Builds only the positions that the columns read. The const_cast is allowed
                // because the pointer leads into this band's own lines vector, which is not const.
                if (!raw) rows::build_line(const_cast<float*>(sh.line[k]), src, tb.first, tb.last - tb.first + 1);
            }
            rows::shade_row(sh, a, b - a, row + static_cast<std::size_t>(a) * bpp);
            count += static_cast<uint64_t>(b - a);
        }
        written += count;
    });
    Device::counters().pixels_written += written.load();
    Device::counters().row_draws++;
    return true;
}

}  // namespace

RenderCommandEncoder::RenderCommandEncoder(CommandBuffer* owner, RenderPassDescriptor pass)
    : owner_(owner), pass_(std::move(pass)) {
    if (pass_.texture) {
        viewport_ = {0, 0, static_cast<double>(pass_.texture->width()),
                     static_cast<double>(pass_.texture->height()), 0, 1};
    }
    // The pass is registered at once, so one without draws still clears its target at commit.
    auto p = std::make_shared<CommandBuffer::Pass>();
    p->desc = pass_;
    owner_->passes_.push_back(p);
}

void RenderCommandEncoder::setVertexBuffer(const BufferPtr& b, std::size_t offset, int index) {
    // An index out of range is ignored without an error, here and in the other setters.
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
    // Only a quad of four vertices starting at 0 is recorded. Other calls, and those made without
    // a pipeline or after endEncoding(), do nothing.
    if (!pipeline_ || vertex_start != 0 || vertex_count != 4 || owner_ == nullptr) return;
    Draw d;
    d.pipeline = pipeline_;
    d.viewport = viewport_;
    d.scissor = scissor_;
    d.has_scissor = has_scissor_;
    // Copies the bindings as they are now, so later setter calls affect later draws only.
    for (int i = 0; i < Bindings::kSlots; ++i) {
        d.vertex[i] = vertex_[i];
        d.fragment[i] = fragment_[i];
        d.textures[i] = textures_[i];
        d.samplers[i] = samplers_[i];
    }
    // back() is this encoder's pass only as long as no newer encoder exists on the command buffer,
    // so passes have to be encoded one after another.
    owner_->passes_.back()->draws.push_back(std::move(d));
}

// Dropping the owner ends recording; the pass itself stays with the command buffer.
void RenderCommandEncoder::endEncoding() { owner_ = nullptr; }

EncoderPtr CommandBuffer::renderCommandEncoderWithDescriptor(const RenderPassDescriptor& pass) {
    // commit() dereferences the texture unchecked, so a pass without one must not get in.
    if (!pass.texture || committed_) return nullptr;
    return EncoderPtr(new RenderCommandEncoder(this, pass));
}

// Runs all passes in order before it returns; a second call does nothing.
void CommandBuffer::commit() {
    if (committed_) return;
    committed_ = true;
    for (const auto& p : passes_) {
        Texture& t = *p->desc.texture;
        std::size_t first = 0;  // draws already run
        // For any other load action the target keeps its contents and the draws go on top.
        if (p->desc.loadAction == LoadAction::Clear) {
            const ClearColor& cc = p->desc.clearColor;
            const Float4 colour{static_cast<float>(cc.red), static_cast<float>(cc.green), static_cast<float>(cc.blue),
                                static_cast<float>(cc.alpha)};
            // A first draw on the row path clears the rest of the target itself.
            if (!p->draws.empty() && run_row_draw(t, p->draws[0], &colour)) {
                first = 1;
            } else {
                clear(t, colour);
            }
        }
        // Each draw picks its path on its own, and its result is complete before the next one
        // starts.
        for (std::size_t i = first; i < p->draws.size(); ++i)
            if (!run_row_draw(t, p->draws[i], nullptr)) run_draw(t, p->draws[i]);
        Device::counters().passes++;
    }
    passes_.clear();
    // Presented after all passes, so a drawable is shown with its finished picture.
    for (const auto& d : present_) d->present();
    present_.clear();
}

}  // namespace platform::metal

namespace platform::metal {

void Device::set_draw_path(DrawPath p) {
    g_draw_path.store(static_cast<int>(p));
    // Portable still takes the row path and switches only the kernels; General is the setting that
    // avoids it.
    rows::set_portable(p == DrawPath::Portable);
}
Device::DrawPath Device::draw_path() { return static_cast<DrawPath>(g_draw_path.load()); }
bool Device::vector_kernels() { return rows::vector_kernels(); }

}  // namespace platform::metal
