// Loudness meter core (see meter_core.h).
#include "meter_core.h"

#include <ebur128.h>

#include <cstdio>
#include <cstdlib>

namespace vur_meter {

namespace {

// Measures loudness block by block with libebur128 and hands out reports at least 400 ms apart,
// apart from the one a flush sends. process() feeds a block through the table of calls, then
// compares the block's end with last_date_ to decide whether send() is due. send() computes a
// report and passes it to the publisher. flush() sends what is pending and destroys the state,
// which the next process() builds again with create_state().
int add_short(ebur128_state *st, const short *src, size_t frames) { return ebur128_add_frames_short(st, src, frames); }
int add_int(ebur128_state *st, const int *src, size_t frames) { return ebur128_add_frames_int(st, src, frames); }
int add_float(ebur128_state *st, const float *src, size_t frames) { return ebur128_add_frames_float(st, src, frames); }
int add_double(ebur128_state *st, const double *src, size_t frames) { return ebur128_add_frames_double(st, src, frames); }

// The entries are positional and must follow the field order of Ebur128Calls. Several share a
// signature, so a swapped pair would still compile.
const Ebur128Calls kDefaultCalls = {
    add_short,
    add_int,
    add_float,
    add_double,
    ebur128_loudness_momentary,
    ebur128_loudness_shortterm,
    ebur128_loudness_global,
    ebur128_loudness_range,
    ebur128_true_peak,
};

// libebur128 refuses a query whose mode was not set at creation, so this must cover each measure
// that send() asks for in full mode.
constexpr int kFullMode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                          EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK;

/* What libebur128 counts each channel as; see the header for the layouts. */
int channel_role(uint32_t mask, unsigned ch)
{
    if (ch == 0)
        return EBUR128_LEFT;
    if (ch == 1)
        return EBUR128_RIGHT;
    if (mask == kLayout51) {
        static const int roles[] = {EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND, EBUR128_CENTER};
        // ch is at least 2 here, so the subtraction can't wrap. Channel 5 gives 3, which is past
        // the table, and is left out.
        return ch - 2 < 3 ? roles[ch - 2] : EBUR128_UNUSED;
    }
    if (mask == kLayout71) {
        static const int roles[] = {EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND, EBUR128_LEFT_SURROUND,
                                    EBUR128_RIGHT_SURROUND, EBUR128_CENTER};
        return ch - 2 < 5 ? roles[ch - 2] : EBUR128_UNUSED;
    }
    return EBUR128_UNUSED;
}

} // namespace

const Ebur128Calls &default_ebur128_calls() { return kDefaultCalls; }

MeterCore::MeterCore(const StreamFormat &fmt, bool full, Publish publish, Warn warn, const Ebur128Calls &calls)
    : fmt_(fmt), full_(full), publish_(std::move(publish)), warn_(std::move(warn)), calls_(calls)
{
}

std::unique_ptr<MeterCore> MeterCore::create(const StreamFormat &fmt, bool full, Publish publish, Warn warn,
                                             const Ebur128Calls *calls)
{
    // The core keeps a reference to the call table, not a copy, so a table passed by the caller
    // must outlive the core.
    std::unique_ptr<MeterCore> core(
        new MeterCore(fmt, full, std::move(publish), std::move(warn), calls ? *calls : kDefaultCalls));
    if (!core->create_state())
        return nullptr;
    return core;
}

MeterCore::~MeterCore()
{
    if (state_ != nullptr)
        ebur128_destroy(&state_);
}

bool MeterCore::create_state()
{
    if (fmt_.channels == 0)
        return false;
    ebur128_state *st = ebur128_init(fmt_.channels, fmt_.rate, full_ ? kFullMode : EBUR128_MODE_M);
    if (st == nullptr)
        return false;
    for (unsigned ch = 0; ch < fmt_.channels; ch++) {
        if (ebur128_set_channel(st, ch, channel_role(fmt_.physical_mask, ch)) != EBUR128_SUCCESS) {
            ebur128_destroy(&st);
            return false;
        }
    }
    // Set only once all channels are mapped. After a failure state_ stays null and process() tries
    // again with the next block.
    state_ = st;
    return true;
}

int MeterCore::feed(const Block &b)
{
    switch (fmt_.format) {
    case SampleFormat::U8: {
        const size_t n = b.frames * fmt_.channels;
        // The extra byte keeps the size above zero for an empty block, since malloc(0) may return
        // null and would look like lack of memory.
        auto *tmp = static_cast<short *>(malloc(n * sizeof(short) + 1));
        if (tmp == nullptr)
            return EBUR128_ERROR_NOMEM;
        const auto *src = static_cast<const uint8_t *>(b.samples);
        // Moves the unsigned midpoint to zero and widens to 16 bits: 0 becomes -32768, 128 becomes
        // 0 and 255 becomes 32512.
        for (size_t i = 0; i < n; i++)
            tmp[i] = (short)((src[i] - 128) * 256);
        int ret = calls_.add_frames_short(state_, tmp, b.frames);
        free(tmp);
        return ret;
    }
    case SampleFormat::S16:
        return calls_.add_frames_short(state_, static_cast<const short *>(b.samples), b.frames);
    case SampleFormat::S32:
        return calls_.add_frames_int(state_, static_cast<const int *>(b.samples), b.frames);
    case SampleFormat::FL32:
        return calls_.add_frames_float(state_, static_cast<const float *>(b.samples), b.frames);
    case SampleFormat::FL64:
        return calls_.add_frames_double(state_, static_cast<const double *>(b.samples), b.frames);
    }
    return EBUR128_ERROR_INVALID_MODE;
}

void MeterCore::process(const Block &b)
{
    if (state_ == nullptr && !create_state())
        return; /* passes unmeasured */

    int ret = feed(b);
    if (ret != EBUR128_SUCCESS) {
        if (ret == EBUR128_ERROR_NOMEM && fmt_.format == SampleFormat::U8)
            return; /* no conversion buffer: unmeasured */
        if (warn_) {
            char line[64];
            snprintf(line, sizeof line, "ebur128_add_frames_*() failed: %d\n", ret);
            warn_(line);
        }
        // Leaves before the dates are touched, so a first block that fails doesn't open the
        // period.
        return;
    }

    if (last_date_ == 0)
        last_date_ = b.start;
    const int64_t end = b.start + b.length;
    // With 20 ms blocks from 1000000, the 19th ends at 1380000 and is only marked pending; the
    // 20th ends at 1400000, and 400000 is not less than the period, so it reports.
    if (end - last_date_ < kReportPeriod) {
        pending_date_ = end;
        return;
    }
    if (send(end) == 0) {
        last_date_ = end;
        pending_date_ = 0;
    } else {
        /* Measured but not reported: a flush still reports these frames. */
        pending_date_ = end;
    }
}

int MeterCore::send(int64_t date)
{
    // Filled locally, so a failed query leaves the last report in report_ untouched.
    Report r{};
    r.date = date;
    int ret = calls_.loudness_momentary(state_, &r.momentary);
    if (ret == EBUR128_SUCCESS && full_)
        ret = calls_.loudness_shortterm(state_, &r.short_term);
    if (ret == EBUR128_SUCCESS && full_)
        ret = calls_.loudness_global(state_, &r.integrated);
    if (ret == EBUR128_SUCCESS && full_)
        ret = calls_.loudness_range(state_, &r.range);
    for (unsigned ch = 0; ret == EBUR128_SUCCESS && full_ && ch < fmt_.channels; ch++) {
        double peak = 0;
        ret = calls_.true_peak(state_, ch, &peak);
        if (ret == EBUR128_SUCCESS && peak > r.true_peak)
            r.true_peak = peak;
    }
    if (ret != EBUR128_SUCCESS)
        return ret;
    // Stored before publishing, because the publisher receives the address of report_ itself.
    report_ = r;
    // An empty publisher counts as not delivered.
    return publish_ && publish_(report_) ? 0 : -1;
}

void MeterCore::flush()
{
    if (state_ == nullptr)
        return;
    if (pending_date_ != 0) {
        // The result is ignored because the state is dropped next, leaving nothing to retry with.
        send(pending_date_);
        pending_date_ = 0;
    }
    last_date_ = 0;
    // ebur128_destroy() also sets state_ to null, which process() and has_state() rely on.
    ebur128_destroy(&state_);
}

} // namespace vur_meter
