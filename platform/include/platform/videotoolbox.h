// VideoToolbox stand-in: the pixel transfer session, which scales one Core
// Video pixel buffer into another of the same format.
//
// Scaling is bilinear (swscale). A session keeps its scaling context while
// the source and destination sizes stay the same, and makes a new one when
// they change. Formats: 'x420' (as P010), '420v' (as NV12) and BGRA. A
// session is used by one thread at a time.
#pragma once

#include <cstdint>

#include "platform/corevideo.h"
#include "platform/export.h"

extern "C" {

typedef int32_t OSStatus;
typedef struct __VTPixelTransferSession* VTPixelTransferSessionRef;

enum : OSStatus {
    kVTParameterErr = -12902,
    kVTPixelTransferNotSupportedErr = -12905,
    kVTAllocationFailedErr = -12904,
    kVTInvalidSessionErr = -12903,
};

PLATFORM_API OSStatus VTPixelTransferSessionCreate(CFAllocatorRef allocator,
                                                   VTPixelTransferSessionRef* pixelTransferSessionOut);
// Scales `source` into `destination`. Both must have the same pixel format;
// a different one gives kVTPixelTransferNotSupportedErr and leaves the
// destination unchanged.
PLATFORM_API OSStatus VTPixelTransferSessionTransferImage(VTPixelTransferSessionRef session,
                                                          CVPixelBufferRef source,
                                                          CVPixelBufferRef destination);
// Frees the session's scaling context; later transfers fail with
// kVTInvalidSessionErr.
PLATFORM_API void VTPixelTransferSessionInvalidate(VTPixelTransferSessionRef session);
// Stands in for CFRelease of a session: frees it.
PLATFORM_API void VTPixelTransferSessionRelease(VTPixelTransferSessionRef session);

}  // extern "C"

namespace platform {

// Scaling contexts a session made so far (for tests).
PLATFORM_API std::size_t vt_scaler_creations(VTPixelTransferSessionRef session);

}  // namespace platform
