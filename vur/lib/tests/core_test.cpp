// Instance: added variables and core options, versions, stock defaults the
// system relies on, and token masking.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vurtest::new_instance;

struct VarCase {
    const char *name;
    int type;
    int64_t i;          // integer and boolean values
    const char *s;      // string values
};

// The instance variables the system adds, right after libvlc_new.
const VarCase kInstanceVars[] = {
    {"is-using-subtitle-file", VLC_VAR_BOOL, 0, nullptr},
    {"http-token", VLC_VAR_STRING, 0, ""},
    {"display-transfer-func-type", VLC_VAR_INTEGER, 0, nullptr},
    {"isvideotoolbox", VLC_VAR_BOOL, 0, nullptr},
    {"data-source-type-m2ts", VLC_VAR_BOOL, 0, nullptr},
    {"dovi-type-p5", VLC_VAR_BOOL, 0, nullptr},
    {"video_angle", VLC_VAR_INTEGER, -1, nullptr},
    {"datasource_format_support", VLC_VAR_BOOL, 1, nullptr},
    {"source-error", VLC_VAR_BOOL, 0, nullptr},
    {"source-error-code", VLC_VAR_INTEGER, 0, nullptr},
    {"source-error-msg", VLC_VAR_STRING, 0, ""},
    {"ios-audio-output-airplay", VLC_VAR_BOOL, 0, nullptr},
};

void expect_var(vlc_object_t *obj, const VarCase &c)
{
    SCOPED_TRACE(c.name);
    ASSERT_EQ(var_Type(obj, c.name) & VLC_VAR_CLASS, c.type);
    switch (c.type) {
    case VLC_VAR_BOOL: EXPECT_EQ(var_GetBool(obj, c.name), c.i != 0); break;
    case VLC_VAR_INTEGER: EXPECT_EQ(var_GetInteger(obj, c.name), c.i); break;
    case VLC_VAR_STRING: {
        char *v = var_GetString(obj, c.name);
        EXPECT_STREQ(v, c.s);
        free(v);
        break;
    }
    default: break;
    }
}

TEST(EngineInstance, AddedInstanceVariablesAfterNew)
{
    libvlc_instance_t *inst = new_instance();
    ASSERT_NE(inst, nullptr);
    vlc_object_t *core = VLC_OBJECT(vur_test_instance_core(inst));
    for (const VarCase &c : kInstanceVars)
        expect_var(core, c);
    // "http-token" has no option behind it: nothing can preset it.
    EXPECT_EQ(var_Type(core, "observer-instance"), 0) << "created with the first player";
    libvlc_release(inst);
}

// The values that every new player assigns on the instance, for all players.
const VarCase kPerPlayerVars[] = {
    {"sub-text-scale", VLC_VAR_INTEGER, 75, nullptr},
    {"sub-text-position", VLC_VAR_INTEGER, 10, nullptr},
    {"sub-text-copy-strip", VLC_VAR_INTEGER, 0, nullptr},
    {"sub-text-copy-strip-y", VLC_VAR_INTEGER, 0, nullptr},
    {"video-render-display-cb", VLC_VAR_BOOL, 0, nullptr},
    {"video_angle", VLC_VAR_INTEGER, -1, nullptr},
    {"video-hdr-mode", VLC_VAR_BOOL, 1, nullptr},
    {"dovi-type-p5", VLC_VAR_BOOL, 0, nullptr},
};

TEST(EngineInstance, EveryNewPlayerResetsInstanceSettings)
{
    libvlc_instance_t *inst = new_instance();
    ASSERT_NE(inst, nullptr);
    vlc_object_t *core = VLC_OBJECT(vur_test_instance_core(inst));

    // Before any player: the option default of "sub-text-position".
    EXPECT_EQ(var_InheritInteger(core, "sub-text-position"), 100);

    libvlc_media_player_t *first = libvlc_media_player_new(inst);
    ASSERT_NE(first, nullptr);
    for (const VarCase &c : kPerPlayerVars)
        expect_var(core, c);
    EXPECT_EQ(var_GetAddress(core, "observer-instance"), nullptr);

    // Settings changed through the first player...
    var_SetBool(core, "video-hdr-mode", false);
    var_SetInteger(core, "sub-text-scale", 125);
    var_SetInteger(core, "sub-text-position", 40);
    var_SetAddress(core, "observer-instance", core);
    // ...are reset for every player by a second one.
    libvlc_media_player_t *second = libvlc_media_player_new(inst);
    ASSERT_NE(second, nullptr);
    for (const VarCase &c : kPerPlayerVars)
        expect_var(core, c);
    EXPECT_EQ(var_GetAddress(core, "observer-instance"), nullptr);

    libvlc_media_player_release(second);
    libvlc_media_player_release(first);
    libvlc_release(inst);
}

// Stock defaults that the system relies on; a Debian update moving one of
// them shows up here.
TEST(EngineInstance, StockDefaultsTheSystemReliesOn)
{
    libvlc_instance_t *inst = new_instance();
    ASSERT_NE(inst, nullptr);
    vlc_object_t *core = VLC_OBJECT(vur_test_instance_core(inst));
    EXPECT_EQ(var_InheritInteger(core, "clock-jitter"), 1000);
    EXPECT_EQ(var_InheritInteger(core, "sub-text-scale"), 100);
    EXPECT_TRUE(var_InheritBool(core, "stats"));
    EXPECT_TRUE(var_InheritBool(core, "ignore-config"));
    libvlc_release(inst);
}

struct OptionCase {
    const char *name;
    int64_t def;
    const char *arg;  // a command-line value, and what it gives
    int64_t given;
};

// The added core options: defaults, and that each one parses.
const OptionCase kOptions[] = {
    {"fill-mode", 0, "--fill-mode=2", 2},
    {"display-saturation", 100, "--display-saturation=57", 57},
    {"display-contrast", 100, "--display-contrast=30", 30},
    {"display-brightness", 100, "--display-brightness=250", 250},
    {"sub-text-position", 100, "--sub-text-position=50", 50},
    {"fifo-size", 0, "--fifo-size=4096", 4096},
    {"is-using-subtitle-file", 0, "--is-using-subtitle-file", 1},
    {"clock-jitter", 1000, "--clock-jitter=3000", 3000},
};

TEST(EngineInstance, AddedOptionsDefaultsAndCommandLine)
{
    libvlc_instance_t *plain = new_instance();
    ASSERT_NE(plain, nullptr);
    for (const OptionCase &c : kOptions) {
        SCOPED_TRACE(c.name);
        vlc_object_t *core = VLC_OBJECT(vur_test_instance_core(plain));
        if (config_GetType(c.name) == VLC_VAR_BOOL)
            EXPECT_EQ(var_InheritBool(core, c.name), c.def != 0);
        else
            EXPECT_EQ(var_InheritInteger(core, c.name), c.def);

        libvlc_instance_t *given = new_instance({c.arg});
        ASSERT_NE(given, nullptr);
        vlc_object_t *gcore = VLC_OBJECT(vur_test_instance_core(given));
        if (config_GetType(c.name) == VLC_VAR_BOOL)
            EXPECT_EQ(var_InheritBool(gcore, c.name), c.given != 0);
        else
            EXPECT_EQ(var_InheritInteger(gcore, c.name), c.given);
        libvlc_release(given);
    }
    libvlc_release(plain);
}

TEST(EngineInstance, VersionsAndErrors)
{
    EXPECT_STREQ(libvlc_get_publish_version(), "1.00.252-1-ga1d48016");
    EXPECT_STREQ(libvlc_get_publish_version(), libvlc_get_changeset());
    EXPECT_STREQ(libvlc_get_version(), "3.0.24 Vetinari");

    libvlc_clearerr();
    EXPECT_EQ(libvlc_errmsg(), nullptr);
    libvlc_printerr("code %d", 7);
    EXPECT_STREQ(libvlc_errmsg(), "code 7");
    // The message belongs to the thread that set it.
    const char *other = "unset";
    std::thread([&] { other = libvlc_errmsg(); }).join();
    EXPECT_EQ(other, nullptr);
    libvlc_clearerr();
    EXPECT_EQ(libvlc_errmsg(), nullptr);

    int64_t a = libvlc_clock();
    EXPECT_GE(libvlc_clock(), a);
}

struct MaskCase {
    const char *in;
    const char *out;
};

const MaskCase kMaskCases[] = {
    {"https://nas/v.mp4?token=abc123", "https://nas/v.mp4?token=***"},
    {"https://nas/v.mp4?a=1&AccessToken=xyz&b=2", "https://nas/v.mp4?a=1&AccessToken=***&b=2"},
    {"mrl = http://h/x?TOKEN=s3cr3t#frag, vurDuration = 5", "mrl = http://h/x?TOKEN=***#frag, vurDuration = 5"},
    {"http://h/x?tok=1&to=2", "http://h/x?tok=1&to=2"},
    {"http://h/x?id_token=&b=1", "http://h/x?id_token=***&b=1"},
    {":http-token=Bearer abc", ":http-token=*** abc"},
    {"opt :http-token=abc&def end", "opt :http-token=*** end"},
    {"no query token=abc here", "no query token=abc here"},
    {"file:///media/a.mp4", "file:///media/a.mp4"},
    {"creating access: https://nas:s3cr3t@10.0.0.2:8443/v.mp4?token=t1",
     "creating access: https://nas:***@10.0.0.2:8443/v.mp4?token=***"},
    {"'http://u:p&a,ss@h/x' and http://v:w@h2", "'http://u:***@h/x' and http://v:***@h2"},
    {"http://u:a@b@h/x", "http://u:***@h/x"},
    {"http://user@h/x http://h:80/a@b", "http://user@h/x http://h:80/a@b"},
    {"gives access `https' path `nas:pw@10.0.0.2:8443/v.mp4'", "gives access `https' path `nas:***@10.0.0.2:8443/v.mp4'"},
    {"at 12:30 mail@h", "at 12:30 mail@h"},
};

TEST(EngineInstance, TokenMasking)
{
    for (const MaskCase &c : kMaskCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(vur_mask_tokens(c.in), c.out);
    }
}

// The layer's log lines reach the sink masked.
TEST(EngineInstance, LogSinkReceivesMaskedLayerLines)
{
    libvlc_instance_t *inst = new_instance({"--verbose=2"});
    ASSERT_NE(inst, nullptr);
    vurtest::LogLines cap;
    libvlc_log_set(inst, vurtest::LogLines::cb, &cap);
    vur_dbg(vur_test_instance_core(inst), "mrl = %s, vurDuration = %d", "http://h/a?token=abc", 5);
    libvlc_log_unset(inst);
    vur_dbg(vur_test_instance_core(inst), "after unset");
    bool found = false;
    for (const std::string &l : cap.lines) {
        EXPECT_EQ(l.find("abc"), std::string::npos) << l;
        EXPECT_EQ(l.find("after unset"), std::string::npos);
        found |= l == "mrl = http://h/a?token=***, vurDuration = 5";
    }
    EXPECT_TRUE(found) << cap.lines.size() << " lines: " << (cap.lines.empty() ? "" : cap.lines.back());
    libvlc_release(inst);
}

} // namespace
