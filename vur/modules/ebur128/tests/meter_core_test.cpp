// The loudness meter core on synthetic blocks and on the WAV fixtures,
// against ffmpeg's ebur128 filter as the independent meter.
#include "loudness_oracle.h"
#include "meter_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace vur_meter;
using loudness_test::db;

namespace {

// Checks the meter core's report dates, values and error handling, mostly with generated sine
// tones and at the end with WAV files measured by ffmpeg too. The Meter helper owns a core and
// collects copies of its reports and warnings; a test feeds it 20 ms blocks and then inspects the
// lists. Since 20 blocks make one 400 ms period, the expected dates and report counts follow from
// block counts. Failures are forced by swapping entries in the core's table of libebur128 calls.
constexpr unsigned kRate = 48000;
constexpr size_t kBlockFrames = 960; // 20 ms
constexpr int64_t kBlockUs = 20000;
constexpr int64_t kBase = 1000000;   // dates start at 1 s

// Interleaved float samples: a 1 kHz sine of `amp` in the channels of
// `mask_of_tone` (bit k = channel k), silence elsewhere.
std::vector<float> sine(unsigned channels, size_t frames, double amp, uint32_t tone_channels, size_t offset = 0)
{
    // offset shifts the sine's phase, so a second piece can go on where the first one stopped,
    // without a jump that would add a click to the measurement.
    std::vector<float> s(frames * channels);
    for (size_t f = 0; f < frames; f++) {
        float v = (float)(amp * sin(2 * M_PI * 1000.0 * (double)(f + offset) / kRate));
        for (unsigned c = 0; c < channels; c++)
            s[f * channels + c] = (tone_channels >> c & 1) ? v : 0.f;
    }
    return s;
}

// The core's callbacks capture this, so a Meter must stay where it was constructed and not be
// copied or moved. core is null when the format is refused, which is why tests check it before
// feeding.
struct Meter {
    std::vector<Report> reports;
    std::unique_ptr<MeterCore> core;
    std::vector<std::string> warnings;

    explicit Meter(StreamFormat fmt, bool full = false, const Ebur128Calls *calls = nullptr)
    {
        core = MeterCore::create(
            fmt, full,
            [this](const Report &r) {
                // Pushes a copy, because the core overwrites its single record with the next
                // report.
                reports.push_back(r);
                return true;
            },
            [this](const char *line) { warnings.push_back(line); }, calls);
    }
    // Feeds `frames` float frames in 20 ms blocks from date `start`; returns
    // the date after the last block.
    int64_t feed_float(const std::vector<float> &s, unsigned channels, int64_t start)
    {
        size_t frames = s.size() / channels;
        // Each step passes a full block, so s must hold a whole number of blocks; a shorter tail
        // would be read past its end.
        for (size_t f = 0; f < frames; f += kBlockFrames) {
            core->process({&s[f * channels], kBlockFrames, start, kBlockUs});
            start += kBlockUs;
        }
        return start;
    }
};

StreamFormat stereo_float() { return {SampleFormat::FL32, 2, kChanLeft | kChanRight, kRate}; }

TEST(MeterCore, ReportsEvery400msDatedAtTheBlockEndWithMomentaryOnly)
{
    Meter run(stereo_float());
    ASSERT_NE(run.core, nullptr);
    // 0x3 sets bits 0 and 1, which puts the tone in both channels.
    auto s = sine(2, 100 * kBlockFrames, 0.1, 0x3); // 100 blocks, 2 s
    int64_t date = kBase;
    for (size_t b = 0; b < 100; b++) {
        size_t before = run.reports.size();
        run.core->process({&s[b * kBlockFrames * 2], kBlockFrames, date, kBlockUs});
        date += kBlockUs;
        // A report exactly on every 20th block.
        EXPECT_EQ(run.reports.size() - before, (b + 1) % 20 == 0 ? 1u : 0u) << "block " << b;
    }
    ASSERT_EQ(run.reports.size(), 5u);
    for (size_t k = 0; k < run.reports.size(); k++) {
        const Report &r = run.reports[k];
        EXPECT_EQ(r.date, kBase + (int64_t)(k + 1) * kReportPeriod);
        // One channel with a 1 kHz sine of amplitude 0.1 measures about -23 LUFS; two equal
        // channels double the power, which adds 3 dB.
        EXPECT_NEAR(r.momentary, -20.0, 0.05);
        // Outside full mode the core doesn't query these four values, so they keep the zero they
        // were initialised with.
        EXPECT_EQ(r.short_term, 0.0);
        EXPECT_EQ(r.integrated, 0.0);
        EXPECT_EQ(r.range, 0.0);
        EXPECT_EQ(r.true_peak, 0.0);
    }
    // The published address is the core's own record.
    EXPECT_EQ(run.core->report().date, run.reports.back().date);
    // The 100th block completes the fifth period, and a delivered report clears the pending date.
    EXPECT_EQ(run.core->pending_date(), 0);
}

TEST(MeterCore, FullModeCarriesShortTermIntegratedRangeAndTruePeak)
{
    Meter run(stereo_float(), true);
    ASSERT_NE(run.core, nullptr);
    // 2 s at -20 LUFS, then 2 s at -30 LUFS.
    auto loud = sine(2, 100 * kBlockFrames, 0.1, 0x3);
    // Dividing the amplitude by the square root of 10 lowers the level by 10 dB. The offset is the
    // number of loud frames, half of loud.size() for stereo, so the phase runs on.
    auto quiet = sine(2, 100 * kBlockFrames, 0.1 / sqrt(10.0), 0x3, loud.size() / 2);
    int64_t date = run.feed_float(loud, 2, kBase);
    run.feed_float(quiet, 2, date);
    ASSERT_EQ(run.reports.size(), 10u);
    const Report &last = run.reports.back();
    EXPECT_NEAR(last.momentary, -30.0, 0.05);
    // The window from 1 s to 4 s holds one second at -20 and two at -30: the mean power (0.01 +
    // 0.002) / 3 = 0.004 is about -24 LUFS.
    EXPECT_LT(last.short_term, -21.0); // the 3 s window spans both levels
    EXPECT_GT(last.short_term, -30.0);
    // The mean power of the halves, (0.01 + 0.001) / 2 = 0.0055, is about -22.6 LUFS. The relative
    // gate lies 10 LU below that, so the quiet half still counts.
    EXPECT_NEAR(last.integrated, -22.6, 0.3); // both halves above the relative gate
    EXPECT_GT(last.range, 1.0); // short-term values from -20 down to about -23
    EXPECT_NEAR(last.true_peak, 0.1, 0.002);
}

TEST(MeterCore, FlushPublishesThePendingFramesAndStartsAgain)
{
    Meter run(stereo_float(), true);
    ASSERT_NE(run.core, nullptr);
    auto loud = sine(2, 15 * kBlockFrames, 0.1, 0x3); // 300 ms
    int64_t date = run.feed_float(loud, 2, kBase);
    // 300 ms is short of a period, so the blocks have only moved the pending date.
    EXPECT_TRUE(run.reports.empty());
    EXPECT_EQ(run.core->pending_date(), kBase + 300000);

    run.core->flush();
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0].date, kBase + 300000);
    // The momentary window is always 400 ms long and a quarter of it is still silent: 10 *
    // log10(0.75) is about -1.25, giving roughly -21.25 LUFS.
    EXPECT_NEAR(run.reports[0].momentary, -20.0 + 10 * log10(0.75), 0.1); // 300 of 400 ms
    EXPECT_FALSE(run.core->has_state());
    EXPECT_EQ(run.core->last_report_date(), 0);
    // Goes back at once because the first flush destroyed the state.
    run.core->flush(); // nothing pending, no state: nothing
    EXPECT_EQ(run.reports.size(), 1u);

    // After a seek: new dates, a new state and a new 400 ms period; the
    // integrated value knows only the quiet part.
    const int64_t after = date + 5000000;
    // 40 blocks are 800 ms, enough for two full periods after the jump in dates.
    auto quiet = sine(2, 40 * kBlockFrames, 0.1 / sqrt(10.0), 0x3);
    for (size_t b = 0; b < 40; b++) {
        run.core->process({&quiet[b * kBlockFrames * 2], kBlockFrames, after + (int64_t)b * kBlockUs, kBlockUs});
        EXPECT_TRUE(run.core->has_state());
        // Blocks 0 to 18 end before the new period is full. A period that still counted from the
        // old dates would report with the very first block.
        if (b < 19) {
            EXPECT_EQ(run.reports.size(), 1u) << "block " << b;
        }
    }
    ASSERT_EQ(run.reports.size(), 3u);
    EXPECT_EQ(run.reports[1].date, after + kReportPeriod);
    EXPECT_EQ(run.reports[2].date, after + 2 * kReportPeriod);
    // If the state had survived the flush, the loud part would pull this value up towards -20.
    EXPECT_NEAR(run.reports[2].integrated, -30.0, 0.05);
}

// The same tone in each sample format gives the same loudness.
TEST(MeterCore, SampleFormatsMeasureAlike)
{
    // 20 blocks give exactly one report for each format.
    const size_t frames = 20 * kBlockFrames;
    auto ref = sine(2, frames, 0.5, 0x3);
    struct Case {
        SampleFormat fmt;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    {
        Case u8{SampleFormat::U8, {}}, s16{SampleFormat::S16, {}}, s32{SampleFormat::S32, {}},
            f32{SampleFormat::FL32, {}}, f64{SampleFormat::FL64, {}};
        // The samples are appended as raw bytes in host order, the layout the core reads when it
        // casts the block's pointer to the sample type.
        for (float v : ref) {
            uint8_t u = (uint8_t)lrint(v * 127.0 + 128.0);
            int16_t s = (int16_t)lrint(v * 32767.0);
            // The product is computed in double, which holds the 32-bit full scale exactly; float
            // would round it up beyond the int32_t range.
            int32_t i = (int32_t)lrint(v * 2147483647.0);
            double d = v;
            u8.bytes.push_back(u);
            s16.bytes.insert(s16.bytes.end(), (uint8_t *)&s, (uint8_t *)&s + 2);
            s32.bytes.insert(s32.bytes.end(), (uint8_t *)&i, (uint8_t *)&i + 4);
            f32.bytes.insert(f32.bytes.end(), (uint8_t *)&v, (uint8_t *)&v + 4);
            f64.bytes.insert(f64.bytes.end(), (uint8_t *)&d, (uint8_t *)&d + 8);
        }
        cases = {u8, s16, s32, f32, f64};
    }
    std::vector<double> momentary;
    for (const Case &c : cases) {
        Meter run({c.fmt, 2, kChanLeft | kChanRight, kRate});
        ASSERT_NE(run.core, nullptr);
        // Channels times sample size, for example 4 bytes for 16-bit stereo and 16 for 64-bit
        // float stereo.
        const size_t frame_bytes = c.bytes.size() / frames;
        for (size_t b = 0; b < 20; b++)
            run.core->process({&c.bytes[b * kBlockFrames * frame_bytes], kBlockFrames,
                               kBase + (int64_t)b * kBlockUs, kBlockUs});
        ASSERT_EQ(run.reports.size(), 1u) << (int)c.fmt;
        momentary.push_back(run.reports[0].momentary);
    }
    // U8 is widened as (value - 128) << 8, so its full scale is 127/128 of
    // the others': compare it after that known step.
    EXPECT_NEAR(momentary[0] - db(127.0 * 256 / 32767.0), momentary[3], 0.01);
    // Starts at 1 because the U8 result has been compared above.
    for (size_t k = 1; k < momentary.size(); k++)
        EXPECT_NEAR(momentary[k], momentary[3], 0.01) << "format " << k;
}

// Which channels count, and how, relative to the tone in the left channel.
TEST(MeterCore, ChannelMaps)
{
    // A surround channel's power is weighted by 1.41, which is about 1.5 LU.
    const double surround = 10 * log10(1.41);
    // The loudness reported for silence, and so also for a tone that sits only in a channel left
    // out of the sum.
    const double none = -HUGE_VAL;
    struct Case {
        const char *what;
        unsigned channels;
        uint32_t mask;
        unsigned tone_channel;
        double offset; // LU relative to the left channel; -inf: not counted
    };
    // Four channels that match neither exact layout, so the rear pair isn't counted.
    const uint32_t quad = kChanLeft | kChanRight | kChanRearLeft | kChanRearRight;
    // The last row has six channels like 5.1 but a rear centre in place of the LFE. It shows that
    // the mask decides, not the channel count: channel 4 isn't taken as the centre.
    const Case cases[] = {
        {"5.1 left", 6, kLayout51, 0, 0},
        {"5.1 right", 6, kLayout51, 1, 0},
        {"5.1 rear left", 6, kLayout51, 2, surround},
        {"5.1 rear right", 6, kLayout51, 3, surround},
        {"5.1 centre", 6, kLayout51, 4, 0},
        {"5.1 LFE", 6, kLayout51, 5, none},
        {"4.0 rear left", 4, quad, 2, none},
        {"4.0 rear right", 4, quad, 3, none},
        {"4.0 right", 4, quad, 1, 0},
        {"7.1 middle left", 8, kLayout71, 2, surround},
        {"7.1 middle right", 8, kLayout71, 3, surround},
        {"7.1 rear left", 8, kLayout71, 4, surround},
        {"7.1 rear right", 8, kLayout71, 5, surround},
        {"7.1 centre", 8, kLayout71, 6, 0},
        {"7.1 LFE", 8, kLayout71, 7, none},
        {"6 channels, not 5.1", 6, (kLayout51 & ~kChanLfe) | kChanRearCenter, 4, none},
    };
    auto measure = [](unsigned channels, uint32_t mask, unsigned tone_channel) {
        Meter run({SampleFormat::FL32, channels, mask, kRate});
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
        // returns a double.
        EXPECT_NE(run.core, nullptr);
        // Sets the bit of a single channel: channel 5 gives 0x20.
        auto s = sine(channels, 20 * kBlockFrames, 0.1, 1u << tone_channel);
        run.feed_float(s, channels, kBase);
        EXPECT_EQ(run.reports.size(), 1u);
        return run.reports.empty() ? NAN : run.reports[0].momentary;
    };
    const double left = measure(2, kChanLeft | kChanRight, 0);
    // Half the power of the stereo tone, so 3 dB below its -20 LUFS.
    EXPECT_NEAR(left, -23.0, 0.1);
    for (const Case &c : cases) {
        double m = measure(c.channels, c.mask, c.tone_channel);
        // Negative infinity needs its own check, since the difference of two infinities is NaN and
        // would fail any EXPECT_NEAR.
        if (std::isinf(c.offset))
            EXPECT_TRUE(std::isinf(m) && m < 0) << c.what << ": " << m;
        else
            EXPECT_NEAR(m - left, c.offset, 0.02) << c.what;
    }
}

TEST(MeterCore, RefusesWhatLibebur128CannotMeasure)
{
    // Zero channels are refused by create_state() before it calls libebur128; the zero rate is
    // refused by ebur128_init().
    const StreamFormat bad[] = {
        {SampleFormat::FL32, 0, 0, kRate},
        {SampleFormat::FL32, 2, kChanLeft | kChanRight, 0},
    };
    for (const StreamFormat &f : bad)
        EXPECT_EQ(MeterCore::create(f, false, [](const Report &) { return true; }), nullptr);
}

// Failing libebur128 calls, one at a time.
int g_fail_momentary = 0;
// The g_fail_ counters say how many coming calls shall fail. They are globals because the call
// table holds plain function pointers, which can't carry state.
int g_fail_peak = 0;
int g_fail_add = 0;
int failing_momentary(ebur128_state *st, double *out)
{
    // Counts down to zero and stays there, so a value of 1 fails one call and later ones reach the
    // real function.
    if (g_fail_momentary > 0 && g_fail_momentary-- > 0)
        return EBUR128_ERROR_NOMEM;
    return ebur128_loudness_momentary(st, out);
}
int failing_peak(ebur128_state *st, unsigned ch, double *out)
{
    if (g_fail_peak > 0 && g_fail_peak-- > 0)
        return EBUR128_ERROR_INVALID_CHANNEL_INDEX;
    return ebur128_true_peak(st, ch, out);
}
int failing_add(ebur128_state *st, const float *src, size_t frames)
{
    // Fails without passing the frames on, so libebur128 never sees that block.
    if (g_fail_add > 0 && g_fail_add-- > 0)
        return EBUR128_ERROR_NOMEM;
    return ebur128_add_frames_float(st, src, frames);
}

TEST(MeterCore, AReportThatCannotBeComputedIsNotPublished)
{
    // A changed copy of the default table. It must outlive the meters made below, which refer to
    // it.
    Ebur128Calls calls = default_ebur128_calls();
    calls.loudness_momentary = failing_momentary;
    calls.true_peak = failing_peak;
    calls.add_frames_float = failing_add;
    // 60 blocks are 1200 ms, so after reports at 420 and 820 the next would be due at 1220, beyond
    // the end.
    auto s = sine(2, 60 * kBlockFrames, 0.1, 0x3);

    struct Case {
        const char *what;
        bool full;
        int fail_momentary, fail_peak, fail_add;
        std::vector<int64_t> dates; // report dates, ms after the start
        size_t warnings;
    };
    // In the second case the tries at 400 and 420 ms each stop at the first channel's peak, and
    // 440 succeeds. The next report is due 400 ms after the delivered one, at 840, not on the
    // original grid.
    const Case cases[] = {
        {"momentary fails once", false, 1, 0, 0, {420, 820}, 0},
        {"true peak fails twice", true, 0, 2, 0, {440, 840}, 0},
        // The first block is not measured: the period opens with the second.
        {"feeding fails once", false, 0, 0, 1, {420, 820}, 1},
    };
    for (const Case &c : cases) {
        // Set anew for each case, so a count left over from one case can't leak into the next.
        g_fail_momentary = c.fail_momentary;
        g_fail_peak = c.fail_peak;
        g_fail_add = c.fail_add;
        Meter run(stereo_float(), c.full, &calls);
        ASSERT_NE(run.core, nullptr);
        run.feed_float(s, 2, kBase);
        std::vector<int64_t> dates;
        for (const Report &r : run.reports)
            dates.push_back((r.date - kBase) / 1000);
        EXPECT_EQ(dates, c.dates) << c.what;
        ASSERT_EQ(run.warnings.size(), c.warnings) << c.what;
        if (c.warnings) {
            // The 1 is the value of EBUR128_ERROR_NOMEM. The core stays silent about that error
            // only for U8 input, so float input does warn.
            EXPECT_EQ(run.warnings[0], "ebur128_add_frames_*() failed: 1\n");
        }
        // A failed query must not disturb the measurement: the retried report still sees a window
        // full of tone.
        for (const Report &r : run.reports)
            EXPECT_NEAR(r.momentary, -20.0, 0.05) << c.what;
    }
}

// A publication the output does not take is tried again with the next block.
TEST(MeterCore, ARefusedPublicationIsTriedAgain)
{
    std::vector<int64_t> dates;
    int refuse = 1;
    auto core = MeterCore::create(stereo_float(), false, [&](const Report &r) {
        // Refuses only the first delivery, the one at 400 ms. The block that ends at 420 ms finds
        // the period still open and sends again.
        if (refuse-- > 0)
            return false;
        dates.push_back((r.date - kBase) / 1000);
        return true;
    });
    ASSERT_NE(core, nullptr);
    // 600 ms of tone: after the report at 420 the next is due at 820, so the rest stays pending
    // until the flush.
    auto s = sine(2, 30 * kBlockFrames, 0.1, 0x3);
    for (size_t b = 0; b < 30; b++)
        core->process({&s[b * kBlockFrames * 2], kBlockFrames, kBase + (int64_t)b * kBlockUs, kBlockUs});
    EXPECT_EQ(dates, std::vector<int64_t>({420}));
    // Frames measured since then are still reported by a flush.
    core->flush();
    EXPECT_EQ(dates, std::vector<int64_t>({420, 600}));
}

// The fixtures through the core (20 ms blocks, full mode) and through
// ffmpeg's ebur128 filter.
TEST(MeterCore, AgreesWithFfmpeg)
{
    for (const char *name : {"tone-stereo.wav", "pink.wav", "tone-5.1.wav", "tone-7.1.wav"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(VUR_MEDIA_DIR) + "/" + name;
        loudness_test::Wav wav = loudness_test::read_wav(path);
        // read_wav() only records a failure and returns, so the test has to stop here before it
        // works with an empty file.
        ASSERT_GT(wav.frames, 0u);
        loudness_test::Oracle oracle = loudness_test::ffmpeg_ebur128(path);
        ASSERT_TRUE(oracle.ok);

        Meter run({wav.format, wav.channels, wav.engine_mask, wav.rate}, true);
        ASSERT_NE(run.core, nullptr);
        // A fiftieth of a second in frames, such as 960 at 48000 Hz or 882 at 44100 Hz.
        const size_t block = wav.rate / 50;
        const int64_t block_us = 20000;
        // Feeds only whole blocks; a shorter rest at the end of the file is skipped.
        for (size_t f = 0; f + block <= wav.frames; f += block)
            run.core->process({&wav.data[f * wav.frame_bytes()], block,
                               kBase + (int64_t)(f / block) * block_us, block_us});
        ASSERT_FALSE(run.reports.empty());

        const Report &last = run.reports.back();
        // Holds only when the file's length is a multiple of 400 ms, so a new fixture needs such a
        // length.
        EXPECT_EQ(last.date - kBase, (int64_t)wav.frames * 1000000 / wav.rate); // a report at the end
        EXPECT_NEAR(last.integrated, oracle.integrated, 0.1);
        EXPECT_NEAR(last.range, oracle.range, 0.5);
        // Both peaks are linear; comparing them in dB makes the tolerance relative to the level.
        EXPECT_NEAR(db(last.true_peak), db(oracle.true_peak), 0.2);
        size_t compared = 0;
        for (const Report &r : run.reports) {
            // Turns the report's date into seconds from the start of the file: an offset of 400000
            // looks up the window that ends at 0.4.
            double expect = oracle.momentary_at((double)(r.date - kBase) / 1e6);
            // Stops on a missing reference value, since a comparison with NaN would fail without
            // saying why.
            ASSERT_FALSE(std::isnan(expect)) << "no ffmpeg value at " << r.date - kBase;
            EXPECT_NEAR(r.momentary, expect, 0.2) << "at " << r.date - kBase;
            compared++;
        }
        // Ten reports need at least 4 s of audio, so a fixture cut short can't pass on a handful
        // of comparisons.
        EXPECT_GE(compared, 10u);
    }
}

} // namespace
