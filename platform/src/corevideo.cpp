#include "platform/corevideo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

struct __CVPixelBuffer {
    std::atomic<int> refs{1};
    std::size_t width = 0, height = 0, stride = 0;
    std::mutex mutex;
    int locks = 0;
    uint8_t* bytes = nullptr;
};

namespace {
std::atomic<std::size_t> g_live{0};
}

extern "C" {

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType format, CFDictionaryRef,
                             CVPixelBufferRef* out) {
    if (out == nullptr) return kCVReturnInvalidArgument;
    *out = nullptr;
    if (format != kCVPixelFormatType_32BGRA) return kCVReturnInvalidPixelFormat;
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return kCVReturnInvalidSize;
    auto* b = new __CVPixelBuffer;
    b->width = width;
    b->height = height;
    b->stride = (width * 4 + 63) & ~static_cast<std::size_t>(63);
    b->bytes = static_cast<uint8_t*>(std::calloc(b->stride, height));
    if (b->bytes == nullptr) {
        delete b;
        return kCVReturnAllocationFailed;
    }
    ++g_live;
    *out = b;
    return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef b) {
    if (b != nullptr) b->refs.fetch_add(1);
    return b;
}

void CVPixelBufferRelease(CVPixelBufferRef b) {
    if (b == nullptr || b->refs.fetch_sub(1) != 1) return;
    std::free(b->bytes);
    delete b;
    --g_live;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef b) { return b ? b->width : 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef b) { return b ? b->height : 0; }
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef b) { return b ? b->stride : 0; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef b) { return b ? static_cast<OSType>(kCVPixelFormatType_32BGRA) : OSType{0}; }
size_t CVPixelBufferGetDataSize(CVPixelBufferRef b) { return b ? b->stride * b->height : 0; }

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef b, CVPixelBufferLockFlags) {
    if (b == nullptr) return kCVReturnInvalidArgument;
    std::lock_guard<std::mutex> lock(b->mutex);
    ++b->locks;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef b, CVPixelBufferLockFlags) {
    if (b == nullptr) return kCVReturnInvalidArgument;
    std::lock_guard<std::mutex> lock(b->mutex);
    if (b->locks == 0) return kCVReturnError;
    --b->locks;
    return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef b) {
    if (b == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(b->mutex);
    return b->locks > 0 ? b->bytes : nullptr;
}

}  // extern "C"

namespace platform {

std::shared_ptr<MetalTextureCache> MetalTextureCache::create(const metal::DevicePtr& device) {
    if (!device) return nullptr;
    return std::make_shared<MetalTextureCache>();
}

metal::TexturePtr MetalTextureCache::createTextureFromImage(CVPixelBufferRef b, metal::PixelFormat format,
                                                            std::size_t width, std::size_t height,
                                                            std::size_t plane) {
    if (b == nullptr || plane != 0 || format != metal::PixelFormat::BGRA8Unorm || width == 0 || height == 0 ||
        width > b->width || height > b->height)
        return nullptr;
    CVPixelBufferRetain(b);
    std::shared_ptr<void> keep(b, [](void* p) { CVPixelBufferRelease(static_cast<CVPixelBufferRef>(p)); });
    metal::Device::counters().textures++;
    return std::make_shared<metal::Texture>(format, width, height, b->bytes, b->stride, std::move(keep));
}

std::size_t live_pixel_buffer_count() { return g_live.load(); }

}  // namespace platform
