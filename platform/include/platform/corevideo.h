// Core Video stand-ins: pixel buffers with the Core Video C API, and the
// Metal texture cache that wraps a pixel buffer's bytes in a texture.
//
// A pixel buffer is reference-counted (Create gives one reference). Its bytes
// are reachable only between CVPixelBufferLockBaseAddress and
// CVPixelBufferUnlockBaseAddress; the base address is null otherwise. Rows
// are 64-byte aligned. Formats:
//   - kCVPixelFormatType_32BGRA: one plane, 4 bytes per pixel;
//   - kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ('x420'): a luma plane
//     and an interleaved CbCr plane at half width and height (rounded up),
//     16-bit little-endian samples holding 10 bits in their high bits;
//   - kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ('420v'): the same
//     planes with 8-bit samples.
// For a planar buffer the plain base address, bytes per row, width and height
// are those of plane 0. The attributes dictionary has no meaning here: pass
// NULL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/export.h"
#include "platform/metal.h"

extern "C" {

typedef int32_t CVReturn;
typedef uint32_t OSType;
typedef uint64_t CVPixelBufferLockFlags;
typedef struct __CVPixelBuffer* CVPixelBufferRef;
typedef const void* CFAllocatorRef;
typedef const void* CFDictionaryRef;
typedef unsigned char Boolean;

enum : CVReturn {
    kCVReturnSuccess = 0,
    kCVReturnError = -6660,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
};

enum : OSType {
    kCVPixelFormatType_32BGRA = 0x42475241u,                          // 'BGRA'
    kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange = 0x78343230u,  // 'x420'
    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076u,   // '420v'
};
enum : CVPixelBufferLockFlags { kCVPixelBufferLock_ReadOnly = 1 };

PLATFORM_API CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height,
                                          OSType pixelFormatType, CFDictionaryRef pixelBufferAttributes,
                                          CVPixelBufferRef* pixelBufferOut);
PLATFORM_API CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
PLATFORM_API void CVPixelBufferRelease(CVPixelBufferRef buffer);
PLATFORM_API size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
PLATFORM_API size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
PLATFORM_API size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
PLATFORM_API OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
PLATFORM_API size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);
PLATFORM_API CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags lockFlags);
PLATFORM_API CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags unlockFlags);
PLATFORM_API void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
PLATFORM_API Boolean CVPixelBufferIsPlanar(CVPixelBufferRef buffer);
// 0 for a non-planar buffer, as Core Video answers.
PLATFORM_API size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer);
// Plane queries: null or 0 for a plane the buffer does not have; the address
// only while the buffer is locked.
PLATFORM_API void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t plane);
PLATFORM_API size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, size_t plane);
PLATFORM_API size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t plane);
PLATFORM_API size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t plane);

}  // extern "C"

namespace platform {

// Core Video's Metal texture cache for one device.
class PLATFORM_API MetalTextureCache {
public:
    static std::shared_ptr<MetalTextureCache> create(const metal::DevicePtr& device);
    // A texture sharing plane 0 of `buffer` (which it keeps alive); null for
    // a format other than BGRA8Unorm or a size larger than the buffer.
    metal::TexturePtr createTextureFromImage(CVPixelBufferRef buffer, metal::PixelFormat format,
                                             std::size_t width, std::size_t height, std::size_t plane);
    void flush() {}
};
using MetalTextureCachePtr = std::shared_ptr<MetalTextureCache>;

// Pixel buffers alive in the process (for tests).
PLATFORM_API std::size_t live_pixel_buffer_count();

}  // namespace platform
