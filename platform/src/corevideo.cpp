/*
 * Keeps reference-counted pixel buffers in heap memory and can show a BGRA buffer as a texture
 * over the same bytes, without a copy. Format, sizes and offsets are fixed at creation, so their
 * getters take no mutex; it guards only the lock count. The base address getters give null unless
 * the buffer is locked. The texture holds a reference of its own, so the pixels outlive the
 * creator's release.
 */
#include "platform/corevideo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

struct __CVPixelBuffer {
    std::atomic<int> refs{1};
    OSType format = 0;
    std::size_t width = 0, height = 0, stride = 0;  // plane 0
    std::size_t planes = 1;                        // 1 or 2
    // Both planes lie in one block; an offset counts bytes from its start.
    std::size_t plane_w[2] = {0, 0}, plane_h[2] = {0, 0}, plane_stride[2] = {0, 0}, plane_offset[2] = {0, 0};
    std::mutex mutex;
    // Locks nest: each one needs its own unlock before the addresses become null again.
    int locks = 0;
    // Owned here; freed with the last reference.
    uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

namespace {
std::atomic<std::size_t> g_live{0};
}

extern "C" {

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType format, CFDictionaryRef,
                             CVPixelBufferRef* out) {
    // Once past this check *out is null until the buffer is complete, so a failed call never
    // leaves an old pointer behind.
    if (out == nullptr) return kCVReturnInvalidArgument;
    *out = nullptr;
    std::size_t sample = 0;  // bytes per sample
    switch (format) {
    case kCVPixelFormatType_32BGRA: sample = 4; break;
    case kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange: sample = 2; break;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange: sample = 1; break;
    default: return kCVReturnInvalidPixelFormat;
    }
    // The upper limit also bounds the sizes computed below: the largest BGRA buffer takes 16384 *
    // 4 * 16384 bytes, 1 GiB.
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return kCVReturnInvalidSize;
    // Rounds up to a multiple of 64: a BGRA row of 100 pixels has 400 bytes and gets a stride of
    // 448. Readers must step by the stride, not by the width.
    auto align = [](std::size_t v) { return (v + 63) & ~static_cast<std::size_t>(63); };
    auto* b = new __CVPixelBuffer;
    b->format = format;
    b->width = width;
    b->height = height;
    b->plane_w[0] = width;
    b->plane_h[0] = height;
    b->plane_stride[0] = align(width * sample);
    b->size = b->plane_stride[0] * height;
    if (format != kCVPixelFormatType_32BGRA) {
        b->planes = 2;
        // Chroma has half the size, rounded up so that an odd last column or row still has a
        // sample.
        b->plane_w[1] = (width + 1) / 2;
        b->plane_h[1] = (height + 1) / 2;
        // Times 2 because Cb and Cr are interleaved. An 8-bit 5 x 3 buffer has 3 * 64 = 192 luma
        // bytes, then 2 chroma rows of 64 at offset 192, 320 in all.
        b->plane_stride[1] = align(b->plane_w[1] * 2 * sample);
        b->plane_offset[1] = b->size;
        b->size += b->plane_stride[1] * b->plane_h[1];
    }
    b->stride = b->plane_stride[0];
    // Zeroed, so pixels nobody has written read as 0.
    b->bytes = static_cast<uint8_t*>(std::calloc(b->size, 1));
    if (b->bytes == nullptr) {
        delete b;
        return kCVReturnAllocationFailed;
    }
    // Counted only after all allocations succeeded; the last release takes it back.
    ++g_live;
    *out = b;
    return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef b) {
    if (b != nullptr) b->refs.fetch_add(1);
    return b;
}

void CVPixelBufferRelease(CVPixelBufferRef b) {
    // fetch_sub() returns the count before the decrement, so 1 means this call dropped the last
    // reference, and just one thread can see it.
    if (b == nullptr || b->refs.fetch_sub(1) != 1) return;
    std::free(b->bytes);
    delete b;
    --g_live;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef b) { return b ? b->width : 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef b) { return b ? b->height : 0; }
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef b) { return b ? b->stride : 0; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef b) { return b ? b->format : OSType{0}; }
size_t CVPixelBufferGetDataSize(CVPixelBufferRef b) { return b ? b->size : 0; }

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef b, CVPixelBufferLockFlags) {
    if (b == nullptr) return kCVReturnInvalidArgument;
    std::lock_guard<std::mutex> lock(b->mutex);
    ++b->locks;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef b, CVPixelBufferLockFlags) {
    if (b == nullptr) return kCVReturnInvalidArgument;
    std::lock_guard<std::mutex> lock(b->mutex);
    // An unlock without a lock is an error and leaves the count at 0 instead of negative.
    if (b->locks == 0) return kCVReturnError;
    --b->locks;
    return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef b) {
    if (b == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(b->mutex);
    // For a planar buffer this is also the start of plane 0, as its offset is 0.
    return b->locks > 0 ? b->bytes : nullptr;
}

Boolean CVPixelBufferIsPlanar(CVPixelBufferRef b) { return b != nullptr && b->planes > 1; }
// A non-planar buffer reports 0 planes, yet the per-plane getters accept plane 0 for it, since
// planes is 1 there.
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef b) { return b != nullptr && b->planes > 1 ? b->planes : 0; }

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef b, size_t plane) {
    if (b == nullptr || plane >= b->planes) return nullptr;
    std::lock_guard<std::mutex> lock(b->mutex);
    return b->locks > 0 ? b->bytes + b->plane_offset[plane] : nullptr;
}
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef b, size_t plane) {
    return b != nullptr && plane < b->planes ? b->plane_stride[plane] : 0;
}
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef b, size_t plane) {
    return b != nullptr && plane < b->planes ? b->plane_w[plane] : 0;
}
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef b, size_t plane) {
    return b != nullptr && plane < b->planes ? b->plane_h[plane] : 0;
}

}  // extern "C"

namespace platform {

// The device is only checked for null; the cache keeps nothing of it.
std::shared_ptr<MetalTextureCache> MetalTextureCache::create(const metal::DevicePtr& device) {
    if (!device) return nullptr;
    return std::make_shared<MetalTextureCache>();
}

metal::TexturePtr MetalTextureCache::createTextureFromImage(CVPixelBufferRef b, metal::PixelFormat format,
                                                            std::size_t width, std::size_t height,
                                                            std::size_t plane) {
    // Only plane 0 of a BGRA buffer can be wrapped. The size may be smaller than the buffer's,
    // giving its top left part, since the stride stays the buffer's.
    if (b == nullptr || plane != 0 || b->format != kCVPixelFormatType_32BGRA || format != metal::PixelFormat::BGRA8Unorm || width == 0 || height == 0 ||
        width > b->width || height > b->height)
        return nullptr;
    // This reference belongs to keep, whose deleter releases it when the last holder of the
    // texture's memory lets go.
    CVPixelBufferRetain(b);
    std::shared_ptr<void> keep(b, [](void* p) { CVPixelBufferRelease(static_cast<CVPixelBufferRef>(p)); });
    metal::Device::counters().textures++;
    return std::make_shared<metal::Texture>(format, width, height, b->bytes, b->stride, std::move(keep));
}

std::size_t live_pixel_buffer_count() { return g_live.load(); }

}  // namespace platform
