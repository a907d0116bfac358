/*
 * Scales one pixel buffer into another of the same pixel format with libswscale, behind the
 * VTPixelTransferSession calls. A session caches one scaler context, which a transfer reuses while
 * format and sizes stay the same and replaces when they change. Invalidating frees the scaler and
 * makes later transfers fail, while the session itself lives until it is released. Sessions have
 * no lock, so calls on the same one must not overlap.
 */
#include "platform/videotoolbox.h"

#include <new>

extern "C" {
#include <libswscale/swscale.h>
}

// The sizes and fmt describe what sws was built for and serve as the cache key. creations counts
// successful builds and is kept after invalidation.
struct __VTPixelTransferSession {
    SwsContext* sws = nullptr;
    int src_w = 0, src_h = 0, dst_w = 0, dst_h = 0;
    AVPixelFormat fmt = AV_PIX_FMT_NONE;
    bool valid = true;
    std::size_t creations = 0;
};

namespace {

// AV_PIX_FMT_NONE is the answer for a format that transfers don't support.
AVPixelFormat av_format(OSType f) {
    switch (f) {
    case kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange: return AV_PIX_FMT_P010LE;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange: return AV_PIX_FMT_NV12;
    case kCVPixelFormatType_32BGRA: return AV_PIX_FMT_BGRA;
    default: return AV_PIX_FMT_NONE;
    }
}

// Four entries, as libswscale reads up to four planes; unused ones stay null with pitch 0.
struct Planes {
    uint8_t* data[4] = {};
    int pitch[4] = {};
};

// The buffer must be locked by the caller, since its base addresses are valid only while it is. A
// two-plane NV12 buffer fills entries 0 and 1, a BGRA one entry 0.
Planes planes_of(CVPixelBufferRef b) {
    Planes p;
    if (CVPixelBufferIsPlanar(b)) {
        for (size_t i = 0; i < CVPixelBufferGetPlaneCount(b) && i < 4; ++i) {
            p.data[i] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, i));
            p.pitch[i] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(b, i));
        }
    } else {
        p.data[0] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(b));
        p.pitch[0] = static_cast<int>(CVPixelBufferGetBytesPerRow(b));
    }
    return p;
}

}  // namespace

extern "C" {

OSStatus VTPixelTransferSessionCreate(CFAllocatorRef, VTPixelTransferSessionRef* out) {
    if (out == nullptr) return kVTParameterErr;
    *out = new (std::nothrow) __VTPixelTransferSession;
    return *out != nullptr ? 0 : kVTAllocationFailedErr;
}

OSStatus VTPixelTransferSessionTransferImage(VTPixelTransferSessionRef s, CVPixelBufferRef src,
                                             CVPixelBufferRef dst) {
    if (s == nullptr || src == nullptr || dst == nullptr) return kVTParameterErr;
    if (!s->valid) return kVTInvalidSessionErr;
    const OSType format = CVPixelBufferGetPixelFormatType(src);
    const AVPixelFormat fmt = av_format(format);
    // Only the size may differ between the buffers; there is no conversion between formats.
    if (fmt == AV_PIX_FMT_NONE || CVPixelBufferGetPixelFormatType(dst) != format)
        return kVTPixelTransferNotSupportedErr;
    const int sw = static_cast<int>(CVPixelBufferGetWidth(src)), sh = static_cast<int>(CVPixelBufferGetHeight(src));
    const int dw = static_cast<int>(CVPixelBufferGetWidth(dst)), dh = static_cast<int>(CVPixelBufferGetHeight(dst));
    // Repeated 1920x1080 to 1280x720 transfers leave creations at 1; a change of the target to
    // 640x360 makes it 2.
    if (s->sws == nullptr || s->fmt != fmt || s->src_w != sw || s->src_h != sh || s->dst_w != dw ||
        s->dst_h != dh) {
        // Accepts null, which is the case on the first transfer. If the new context can't be made,
        // sws stays null and the next transfer tries again.
        sws_freeContext(s->sws);
        s->sws = sws_getContext(sw, sh, fmt, dw, dh, fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (s->sws == nullptr) return kVTAllocationFailedErr;
        s->fmt = fmt;
        s->src_w = sw, s->src_h = sh, s->dst_w = dw, s->dst_h = dh;
        ++s->creations;
    }
    // Both locks come before planes_of reads the addresses. The source's unlock has to repeat the
    // read-only flag.
    CVPixelBufferLockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
    CVPixelBufferLockBaseAddress(dst, 0);
    const Planes in = planes_of(src), out = planes_of(dst);
    // Passes the whole source as one slice from row 0. The result is the number of rows written,
    // so 0 or less counts as failure.
    const int rows = sws_scale(s->sws, in.data, in.pitch, 0, sh, out.data, out.pitch);
    CVPixelBufferUnlockBaseAddress(dst, 0);
    CVPixelBufferUnlockBaseAddress(src, kCVPixelBufferLock_ReadOnly);
    return rows > 0 ? 0 : kVTParameterErr;
}

void VTPixelTransferSessionInvalidate(VTPixelTransferSessionRef s) {
    if (s == nullptr) return;
    sws_freeContext(s->sws);
    // Cleared so that the later release doesn't free the same context twice.
    s->sws = nullptr;
    s->valid = false;
}

void VTPixelTransferSessionRelease(VTPixelTransferSessionRef s) {
    if (s == nullptr) return;
    sws_freeContext(s->sws);
    delete s;
}

}  // extern "C"

namespace platform {

std::size_t vt_scaler_creations(VTPixelTransferSessionRef s) { return s != nullptr ? s->creations : 0; }

}  // namespace platform
