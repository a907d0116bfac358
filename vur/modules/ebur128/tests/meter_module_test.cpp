// The "ebur128" audio filter module as the audio output's chain loads it:
// by name, under a parent object, with the parent's variables.
#include "test_support.h"

#include <vlc_filter.h>
#include <vlc_configuration.h>
#include <vlc_modules.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Collects the reports set on a "loudness-meter" variable. The address passed to the callback
// belongs to whoever published it, so each record is copied at once; a test can then still compare
// older reports after the variable has changed.
struct Published {
    std::vector<vur_loudness_report> reports;
    static int cb(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data)
    {
        // A null address is not a report: closing the meter sets the variable back to null while
        // the callback may still be registered.
        if (nv.p_address != nullptr)
            static_cast<Published *>(data)->reports.push_back(*static_cast<vur_loudness_report *>(nv.p_address));
        return VLC_SUCCESS;
    }
};

class MeterModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst = vurtest::new_instance();
        ASSERT_NE(inst, nullptr);
        parent = static_cast<vlc_object_t *>(vlc_object_create(vur_test_instance_core(inst), sizeof(vlc_object_t)));
        ASSERT_NE(parent, nullptr);
    }
    // Runs even when an assertion in SetUp stopped early, hence the null checks. Children go
    // before their parents: the filter lives under `parent`, and closing it still touches the
    // parent's variable.
    void TearDown() override
    {
        if (filter != nullptr)
            close();
        if (parent != nullptr)
            vlc_object_release(parent);
        if (inst != nullptr)
            libvlc_release(inst);
    }
    // Loads the meter under `parent` for 48 kHz audio; false when it refuses.
    bool load(vlc_fourcc_t codec, uint32_t channels)
    {
        filter = static_cast<filter_t *>(vlc_object_create(parent, sizeof(filter_t)));
        audio_sample_format_t fmt{};
        fmt.i_format = codec;
        fmt.i_rate = 48000;
        fmt.i_physical_channels = channels;
        // Derives the channel count and frame size from the codec and channel mask, so both must
        // be set before this.
        aout_FormatPrepare(&fmt);
        filter->fmt_in.audio = fmt;
        filter->fmt_in.i_codec = codec;
        filter->fmt_out.audio = fmt;
        // Differs from the input on purpose (except for S16N itself), so a test can see that
        // opening the module overwrites the output format.
        filter->fmt_out.audio.i_format = VLC_CODEC_S16N; // what the output would like
        filter->fmt_out.i_codec = VLC_CODEC_S16N;
        // The final true makes the name strict: if "ebur128" refuses, no other audio filter is
        // tried in its place.
        filter->p_module = module_need(filter, "audio filter", "ebur128", true);
        if (filter->p_module == nullptr) {
            vlc_object_release(filter);
            // Null means nothing is loaded, which keeps TearDown from unloading a module that
            // never opened.
            filter = nullptr;
            return false;
        }
        return true;
    }
    // Needs a loaded filter. Resetting the pointer lets a test close early without TearDown
    // closing a second time.
    void close()
    {
        module_unneed(filter, filter->p_module);
        vlc_object_release(filter);
        filter = nullptr;
    }
    // 20 ms blocks of a 1 kHz FL32 stereo sine at 0.1, from date 1 s.
    void play(int blocks)
    {
        // `next_block` carries over between calls, so the sine's phase and the dates continue
        // without a gap.
        for (int b = 0; b < blocks; b++, next_block++) {
            block_t *in = block_Alloc(960 * 2 * sizeof(float));
            auto *s = reinterpret_cast<float *>(in->p_buffer);
            for (int f = 0; f < 960; f++)
                s[2 * f] = s[2 * f + 1] = (float)(0.1 * sin(2 * M_PI * 1000.0 * (next_block * 960 + f) / 48000.0));
            in->i_nb_samples = 960;
            in->i_pts = in->i_dts = 1000000 + next_block * 20000;
            in->i_length = 20000;
            block_t *out = filter->pf_audio_filter(filter, in);
            EXPECT_EQ(out, in); // the same block, unchanged
            // The filter took over `in` and handed the same block back, so this is its one
            // release.
            block_Release(out);
        }
    }

    libvlc_instance_t *inst = nullptr;
    vlc_object_t *parent = nullptr;
    filter_t *filter = nullptr;
    int64_t next_block = 0;
};

// Loaded only by name: score 0 among the audio filters.
TEST_F(MeterModule, Registration)
{
    module_t *m = module_find("ebur128");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(module_get_capability(m), "audio filter");
    EXPECT_EQ(module_get_score(m), 0);
    // The flag selects the long name; false gives the short one.
    EXPECT_STREQ(module_get_name(m, false), "EBU R 128");
    EXPECT_STREQ(module_get_name(m, true), "EBU R128 standard for loudness normalisation");
    EXPECT_EQ(config_GetType("ebur128-fullmeter"), VLC_VAR_BOOL);
    EXPECT_FALSE(config_GetInt(parent, "ebur128-fullmeter"));
}

TEST_F(MeterModule, OpensOnlyUnderAnOutputWithAReportVariableForItsFormats)
{
    const uint32_t stereo = AOUT_CHANS_STEREO;
    struct Case {
        const char *what;
        int var_type; // "loudness-meter" on the parent; 0: none
        vlc_fourcc_t codec;
        bool opens;
    };
    // The first two rows use FL32, which opens further down, so only the variable can cause the
    // refusal. The last two have the right variable, so only the codec can.
    const Case cases[] = {
        {"no report variable", 0, VLC_CODEC_FL32, false},
        {"report variable of another type", VLC_VAR_STRING, VLC_CODEC_FL32, false},
        {"U8", VLC_VAR_ADDRESS, VLC_CODEC_U8, true},
        {"S16N", VLC_VAR_ADDRESS, VLC_CODEC_S16N, true},
        {"S32N", VLC_VAR_ADDRESS, VLC_CODEC_S32N, true},
        {"FL32", VLC_VAR_ADDRESS, VLC_CODEC_FL32, true},
        {"FL64", VLC_VAR_ADDRESS, VLC_CODEC_FL64, true},
        {"S24N", VLC_VAR_ADDRESS, VLC_CODEC_S24N, false},
        {"compressed audio", VLC_VAR_ADDRESS, VLC_CODEC_A52, false},
    };
    for (const Case &c : cases) {
        if (c.var_type != 0)
            var_Create(parent, "loudness-meter", c.var_type);
        EXPECT_EQ(load(c.codec, stereo), c.opens) << c.what;
        if (filter != nullptr) {
            // Output format = input format, whatever the output would like.
            EXPECT_EQ(filter->fmt_out.audio.i_format, c.codec) << c.what;
            EXPECT_EQ(filter->fmt_out.i_codec, filter->fmt_in.i_codec) << c.what;
            EXPECT_EQ(filter->fmt_out.audio.i_physical_channels, stereo) << c.what;
            close();
        }
        // Removed after the filter is closed, so that the next row can create the variable with
        // another type.
        if (c.var_type != 0)
            var_Destroy(parent, "loudness-meter");
    }
}

TEST_F(MeterModule, PublishesOnTheParentAndLeavesNoAddressBehind)
{
    var_Create(parent, "loudness-meter", VLC_VAR_ADDRESS);
    Published pub;
    var_AddCallback(parent, "loudness-meter", Published::cb, &pub);
    ASSERT_TRUE(load(VLC_CODEC_FL32, AOUT_CHANS_STEREO));

    // 45 blocks are 900 ms: reports fall due at 400 and 800 ms, and 100 ms stay pending for the
    // flush below.
    play(45);
    ASSERT_EQ(pub.reports.size(), 2u);
    // A report is dated at the end of its last block: block 39 starts at 1780000 and lasts 20000,
    // giving 1800000.
    EXPECT_EQ(pub.reports[1].i_date, 1000000 + 800000);
    // Each channel has a mean square of 0.1² / 2 = 0.005; the two add up to 0.01, which is -20 dB.
    EXPECT_NEAR(pub.reports[1].f_momentary, -20.0, 0.05);
    EXPECT_EQ(pub.reports[1].f_integrated, 0.0); // momentary only by default
    // The variable holds the meter's own record between publications.
    auto *held = static_cast<vur_loudness_report *>(var_GetAddress(parent, "loudness-meter"));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->i_date, pub.reports[1].i_date);

    // A flush (seek) reports the 100 ms measured since.
    filter->pf_flush(filter);
    ASSERT_EQ(pub.reports.size(), 3u);
    EXPECT_EQ(pub.reports[2].i_date, 1000000 + 900000);

    close();
    EXPECT_EQ(var_GetAddress(parent, "loudness-meter"), nullptr);
    var_DelCallback(parent, "loudness-meter", Published::cb, &pub);
}

TEST_F(MeterModule, FullMeterFromTheParentAndAForeignAddressKept)
{
    var_Create(parent, "loudness-meter", VLC_VAR_ADDRESS);
    var_Create(parent, "ebur128-fullmeter", VLC_VAR_BOOL);
    // Set before loading; the filter finds it through its parent, ahead of the configured default
    // of false.
    var_SetBool(parent, "ebur128-fullmeter", true);
    Published pub;
    var_AddCallback(parent, "loudness-meter", Published::cb, &pub);
    ASSERT_TRUE(load(VLC_CODEC_FL32, AOUT_CHANS_STEREO));
    play(20);
    ASSERT_EQ(pub.reports.size(), 1u);
    EXPECT_NEAR(pub.reports[0].f_integrated, -20.0, 0.05);
    // The true peak is a linear amplitude, not decibels: 0.1 is the sine's own peak.
    EXPECT_NEAR(pub.reports[0].f_true_peak, 0.1, 0.002);

    // Someone else's report published since: the closing meter leaves it.
    vur_loudness_report other{42, -30, 0, 0, 0, 0};
    var_SetAddress(parent, "loudness-meter", &other);
    // Closing clears the variable only while it still holds the meter's own record.
    close();
    EXPECT_EQ(var_GetAddress(parent, "loudness-meter"), &other);
    var_DelCallback(parent, "loudness-meter", Published::cb, &pub);
}

} // namespace
