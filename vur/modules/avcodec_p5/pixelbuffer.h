// Dolby Vision profile 5 conversion: turns a decoded 10-bit pixel buffer into
// a viewable planar 4:2:0 picture with libplacebo on a Vulkan device that
// FFmpeg creates.
//
// Each conversion
//   1. scales the pixel buffer to the output size (p5_size.h) with the
//      VideoToolbox transfer session, into a pixel buffer kept for that size;
//   2. copies its two planes into a P016 frame kept for that size, with the
//      decoded frame's side data (Dolby Vision metadata included) as new
//      references, and its range, primaries, transfer and matrix;
//   3. renders it with the Dolby Vision mapping into the caller's planes:
//      - 8-bit (not an Apple GPU): YUV 4:2:0, BT.709, full range;
//      - 10-bit (Apple GPU): YUV 4:2:0 in 16-bit words holding 10-bit values
//        (0..1023), BT.2020 non-constant matrix, HLG transfer, full range.
//      The planes are downloaded into host-mapped buffers of the state and
//      copied into the caller's planes at the caller's pitches; the caller's
//      plane descriptions are not changed. The GPU never writes into the
//      caller's memory.
//
// The state (Vulkan device, libplacebo objects, textures, the scaled buffer,
// the frames) is shared by the process, created by the first conversion and
// never freed. Conversions of all callers run one at a time under one lock.
// A failed creation is tried again no sooner than 1 s later; frames in
// between fail at once. Waiting for a download is bounded: 100 ms per poll,
// 5 s per frame ("profile 5 download timed out").
//
// Messages go to the log sink of the calling thread (P5LogScope), except
// libplacebo's, which go to standard output as "***** placebo %s.", whatever
// their level. The two creation failures are written to standard error, as
// the video output writes its own failures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/corevideo.h"

struct AVFrame;

namespace vur::p5 {

// Levels of the log sink.
enum class LogLevel { Error, Warning, Info, Debug };
using LogFn = void (*)(void* opaque, LogLevel level, const char* text);

// Routes the conversion's messages on this thread to `fn` while it lives.
class P5LogScope {
public:
    P5LogScope(LogFn fn, void* opaque);
    ~P5LogScope();
    P5LogScope(const P5LogScope&) = delete;
    P5LogScope& operator=(const P5LogScope&) = delete;

private:
    LogFn prev_fn_;
    void* prev_opaque_;
};

// What the state made so far (for tests and the benchmark).
struct ConvertCounters {
    uint64_t creation_attempts = 0;
    uint64_t states = 0;         // 0 or 1
    uint64_t conversions = 0;    // frames returned
    uint64_t textures = 0;       // textures and download buffers (re)made
    uint64_t pixel_buffers = 0;  // scaled pixel buffers made
    uint64_t frames = 0;         // FFmpeg frames allocated
    uint64_t images = 0;         // frame images allocated
};
ConvertCounters convert_counters();

// Test hooks: downloads never report completion; the Dolby Vision mapping
// switch (on by default).
void set_stall_downloads_for_test(bool on);
void set_apply_dovi(bool on);

}  // namespace vur::p5

// Converts `frame`, whose picture is `pixbuf` ('x420' or '420v'), into the
// planes `dst` (Y, U, V) of pitches `pitch` in bytes, which must hold the
// output size of p5_output_size() at 1 byte per sample (8-bit) or 2 (10-bit).
//
// The caller sets `*vulkan_ready` true and `*is_8bit` false before the call;
// `*vulkan_ready` becomes false when creating the Vulkan state failed in this
// call, `*is_8bit` true for 8-bit output; `*width` and `*height` receive the
// output size. Returns the state's description of the result (size, format
// AV_PIX_FMT_YUV420P or AV_PIX_FMT_YUV420P10LE, colour tags, the decoded
// frame's dates; no side data), valid until the next conversion, or null when
// no picture was made.
const AVFrame* ConvertHWPixelToYUV420P10LE(const AVFrame* frame, CVPixelBufferRef pixbuf, int* width, int* height,
                                           bool* vulkan_ready, bool* is_8bit, uint8_t* const dst[3],
                                           const std::ptrdiff_t pitch[3]);
