// Loudness meter core: EBU R 128 measurement of a stream of audio blocks,
// with libebur128, and the reports it publishes. No engine types: the
// "ebur128" audio filter module adapts it to the engine's filter chain.
//
// Contract
//  - One core measures one stream format (sample format, channel count,
//    physical channel mask, rate). Blocks are given in order, on one thread;
//    the core takes no lock.
//  - Dates are microseconds and must be positive: 0 means "no report yet".
//    In the engine they are the converted system dates that the audio
//    output's filter chain sees, not stream time.
//  - Cadence: the first block's start date opens a 400 ms period. A block
//    whose end date lies less than 400 ms after the last report only marks
//    its end as pending; the first block that reaches 400 ms publishes a
//    report dated at its end.
//  - A report carries the momentary loudness (LUFS); in full mode also the
//    short-term and integrated loudness (LUFS), the loudness range (LU) and
//    the largest true peak over all channels (linear). Unmeasured fields are
//    0. A silent window gives -HUGE_VAL, as libebur128 does.
//  - A report that libebur128 cannot compute is not published: the period
//    stays open and the next block tries again.
//  - flush() publishes the frames measured since the last report, dated at
//    the end of the last block, and drops the state: the next block starts
//    a new state (integrated values start again) and a new period.
//  - The report lives in the core: the address handed to the publisher
//    stays valid, with the last report's contents, until the core is
//    destroyed.
//
// Channel map: for exactly 5.1 (engine order L R RL RR C LFE) channel 2 and
// 3 are the left and right surround, 4 the centre and 5 is not counted; for
// exactly 7.1 (L R ML MR RL RR C LFE) 2 and 4 are left surround, 3 and 5
// right surround, 6 the centre and 7 is not counted; for any other layout
// only channels 0 and 1 (left and right) count.
#ifndef VUR_MODULES_EBUR128_METER_CORE_H
#define VUR_MODULES_EBUR128_METER_CORE_H

#include <ebur128.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vur_meter {

enum class SampleFormat { U8, S16, S32, FL32, FL64 };

/* The engine's physical channel bits (the audio output's masks). */
enum ChannelBit : uint32_t {
    kChanCenter = 0x1,
    kChanLeft = 0x2,
    kChanRight = 0x4,
    kChanRearCenter = 0x10,
    kChanRearLeft = 0x20,
    kChanRearRight = 0x40,
    kChanMiddleLeft = 0x100,
    kChanMiddleRight = 0x200,
    kChanLfe = 0x1000,
};
constexpr uint32_t kLayout51 = kChanLeft | kChanRight | kChanCenter | kChanRearLeft | kChanRearRight | kChanLfe;
constexpr uint32_t kLayout71 = kLayout51 | kChanMiddleLeft | kChanMiddleRight;

struct StreamFormat {
    SampleFormat format;
    unsigned channels;
    uint32_t physical_mask;
    unsigned rate;
};

/* One block of interleaved samples in the stream's format. */
struct Block {
    const void *samples;
    size_t frames;
    int64_t start;  /* microseconds, > 0 */
    int64_t length; /* microseconds */
};

/* The loudness report, in the engine's field order. */
struct Report {
    int64_t date;
    double momentary;
    double short_term;
    double integrated;
    double range;
    double true_peak;
};

/* The libebur128 calls the core makes; tests replace single entries to
 * make a call fail. */
struct Ebur128Calls {
    int (*add_frames_short)(ebur128_state *, const short *, size_t);
    int (*add_frames_int)(ebur128_state *, const int *, size_t);
    int (*add_frames_float)(ebur128_state *, const float *, size_t);
    int (*add_frames_double)(ebur128_state *, const double *, size_t);
    int (*loudness_momentary)(ebur128_state *, double *);
    int (*loudness_shortterm)(ebur128_state *, double *);
    int (*loudness_global)(ebur128_state *, double *);
    int (*loudness_range)(ebur128_state *, double *);
    int (*true_peak)(ebur128_state *, unsigned, double *);
};
const Ebur128Calls &default_ebur128_calls();

class MeterCore {
public:
    /* Publishes a report; returns whether it was delivered. Called on the
     * thread that gives the blocks, inside process() or flush(). */
    using Publish = std::function<bool(const Report &)>;
    /* Warnings, one line of text each (ending with a line break). */
    using Warn = std::function<void(const char *)>;

    /* Creates the core and its first state. Returns NULL when libebur128
     * refuses the format (channel count, rate) or a channel. */
    static std::unique_ptr<MeterCore> create(const StreamFormat &fmt, bool full, Publish publish,
                                             Warn warn = nullptr,
                                             const Ebur128Calls *calls = nullptr);
    ~MeterCore();
    MeterCore(const MeterCore &) = delete;
    MeterCore &operator=(const MeterCore &) = delete;

    void process(const Block &block);
    void flush();

    bool has_state() const { return state_ != nullptr; }
    bool full() const { return full_; }
    /* The record the last publication pointed to. */
    const Report &report() const { return report_; }
    int64_t last_report_date() const { return last_date_; }
    int64_t pending_date() const { return pending_date_; }

private:
    MeterCore(const StreamFormat &fmt, bool full, Publish publish, Warn warn, const Ebur128Calls &calls);
    bool create_state();
    int feed(const Block &block);
    /* 0 when published, else the libebur128 error or -1 when not delivered. */
    int send(int64_t date);

    StreamFormat fmt_;
    bool full_;
    Publish publish_;
    Warn warn_;
    const Ebur128Calls &calls_;
    ebur128_state *state_ = nullptr;
    int64_t last_date_ = 0;
    int64_t pending_date_ = 0;
    Report report_{};
};

/* Loudness period between two reports, microseconds. */
constexpr int64_t kReportPeriod = 400000;

} // namespace vur_meter

#endif
