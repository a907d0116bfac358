// Subtitle files and track names: the rules as tables (file names, plain
// names, languages, duplicates, JSON escaping), then the description lists
// and slaves of real inputs, every subtitle text checked by a strict JSON
// parser.
#include "playback_support.h"
#include "subtitles.h"

#include <vur/engine_ext.h>

#include <track_registry/track_registry.h>

#include <nlohmann/json.hpp>
#include <testbed_http.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using json = nlohmann::json;
using vurtest::EventRecorder;
using vurtest::media2_path;
using vurtest::media_path;

namespace {

/* A subtitle choice text as the host reads it: strict JSON, every value a
 * string, with exactly the keys of its kind. */
json parse_spu_text(const std::string &text)
{
    // With exceptions off, malformed text gives a discarded value, which is no object: the test
    // then reports the text and carries on with an empty object instead of ending in a throw.
    json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(j.is_object()) << "not JSON: " << text;
    if (!j.is_object())
        return json::object();
    for (const auto &[key, value] : j.items())
        EXPECT_TRUE(value.is_string()) << key << " in " << text;
    // A marked file (type "1") and the Disable entry (index "-1") must carry subtitle_location. A
    // plain track must not, and since the whole key list is compared, a stray key fails as surely
    // as a missing one. value() gives "" for an absent key, so neither flag is set by accident.
    const bool marked = j.value("subtitle_type", "") == "1";
    const bool disable = j.value("subtitle_index", "") == "-1";
    std::vector<std::string> keys;
    for (const auto &[key, value] : j.items())
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    const std::vector<std::string> expected =
        marked || disable
            ? std::vector<std::string>{"subtitle_index", "subtitle_location", "subtitle_name", "subtitle_type"}
            : std::vector<std::string>{"subtitle_index", "subtitle_name", "subtitle_type"};
    EXPECT_EQ(keys, expected) << text;
    return j;
}

/* ---------------------------------------------------------------- rules */

TEST(SubtitleRules, JsonTexts)
{
    json d = parse_spu_text(vur_spu_disable_json());
    EXPECT_EQ(d["subtitle_name"], "Disable");
    EXPECT_EQ(d["subtitle_type"], "0");
    EXPECT_EQ(d["subtitle_location"], "");
    EXPECT_EQ(d["subtitle_index"], "-1");

    struct Row {
        const char *what;
        std::string name;
    };
    // Each name goes through the encoder and back through the parser, so a missing escape shows up
    // either as a parse failure or as a changed name.
    const Row names[] = {
        {"plain", "English - Track 1"},
        {"quote and backslash", "say \"hi\" \\ there"},
        {"control characters", std::string("tab\there\nnew\x01line")},
        {"UTF-8 kept", "中文 - Track 2"},
        {"invalid UTF-8 replaced", std::string("bad \xC3\x28 byte \xFF")},
    };
    for (const Row &r : names) {
        SCOPED_TRACE(r.what);
        json t = parse_spu_text(vur_spu_track_json(r.name, 6144));
        EXPECT_EQ(t["subtitle_type"], "0");
        EXPECT_EQ(t["subtitle_index"], "6144");
        // 0xC3 opens a two-byte sequence but 0x28 is no continuation byte, so only 0xC3 becomes
        // U+FFFD (EF BF BD) and the "(" survives. 0xFF is never valid UTF-8 and becomes the second
        // replacement.
        const std::string expected = std::string(r.what) != "invalid UTF-8 replaced"
                                         ? r.name
                                         : "bad \xEF\xBF\xBD( byte \xEF\xBF\xBD";
        EXPECT_EQ(t["subtitle_name"], expected);
    }

    // The location is masked by parameter name, whatever its case: the values of Token and
    // access_token turn into ***, while subtitle_path keeps its percent escapes and its quote.
    json f = parse_spu_text(vur_spu_file_json(
        "b\"x.srt", "https://nas/dl?Token=SECRET&subtitle_path=%2Fd%2Fb\"x.srt&access_token=S2", 5376));
    EXPECT_EQ(f["subtitle_type"], "1");
    EXPECT_EQ(f["subtitle_index"], "5376");
    EXPECT_EQ(f["subtitle_name"], "b\"x.srt");
    EXPECT_EQ(f["subtitle_location"], "https://nas/dl?Token=***&subtitle_path=%2Fd%2Fb\"x.srt&access_token=***");
}

TEST(SubtitleRules, FileNames)
{
    struct Row {
        const char *location;
        const char *name;
    };
    // For http(s) the name is the part of the subtitle_path parameter after its last %2F, cut at
    // the next "&"; other locations use the last "/". A separator at the very end does not count,
    // so "%2Fdir%2F" gives "dir%2F" and ".../dir/" gives "dir/". Without a usable separator the
    // text is kept whole, parameter name included. The parameter name must match in full, so
    // my_subtitle_path is passed over. The fallback "PLAIN" is for a network location with no
    // subtitle_path.
    const Row rows[] = {
        {"https://nas/dl?token=t&subtitle_path=%2Fdir%2Fb.srt", "b.srt"},
        {"https://nas/dl?token=t&subtitle_path=%2fdir%2fb.srt&x=1", "b.srt"},  /* any case */
        {"https://nas/dl?subtitle_path=%2Fdir%2fsub%2Fb.srt", "b.srt"},
        {"http://nas/dl?subtitle_path=b.srt&token=t", "subtitle_path=b.srt"},    /* no separator */
        {"https://nas/dl?subtitle_path=%2Fdir%2F", "dir%2F"},                    /* ends in %2F */
        {"https://nas/dl?subtitle_path=%2F", "subtitle_path=%2F"},
        {"https://nas/dl?token=t", "PLAIN"},                                      /* missing */
        {"HTTPS://nas/dl?my_subtitle_path=%2Fz.srt&subtitle_path=%2Fb.srt", "b.srt"},
        {"file:///media/film.ass", "film.ass"},
        {"file:///media/dir/", "dir/"},
        {"film.ass", "film.ass"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vur_subtitle_file_name(r.location, "PLAIN"), r.name) << r.location;
}

TEST(SubtitleRules, PlainNames)
{
    struct Row {
        const char *language, *description;
        long long n;
        const char *name;
    };
    // The number n is used only when there is no description: with 3 and "Commentary" it does not
    // appear. A language goes in front when there is one, and an empty one leaves no " - " behind.
    const Row rows[] = {
        {"English", "Commentary", 3, "English - Commentary"},
        {"", "Commentary", 3, "Commentary"},
        {"English", "", 1, "English - Track 1"},
        {"", "", 2, "Track 2"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vur_track_plain_name(r.language, r.description, r.n), r.name);
}

TEST(SubtitleRules, LanguageRecordAndNames)
{
    // The record libvlccore exports: English name, 2-letter code, then the
    // terminology and the bibliographic 3-letter codes.
    const iso639_lang_t *en = GetLang_1("en");
    ASSERT_NE(en, nullptr);
    EXPECT_STREQ(en->psz_eng_name, "English");
    EXPECT_STREQ(en->psz_iso639_2T, "eng");
    const iso639_lang_t *fr = GetLang_2B("fre");
    ASSERT_NE(fr, nullptr);
    EXPECT_STREQ(fr->psz_eng_name, "French");
    EXPECT_STREQ(fr->psz_iso639_1, "fr");
    EXPECT_STREQ(fr->psz_iso639_2T, "fra");
    EXPECT_STREQ(fr->psz_iso639_2B, "fre");
    const iso639_lang_t *zh = GetLang_2T("zho");
    ASSERT_NE(zh, nullptr);
    EXPECT_STREQ(zh->psz_eng_name, "Chinese");
    EXPECT_STREQ(zh->psz_iso639_2B, "chi");
    const iso639_lang_t *unknown = GetLang_1("q9");
    ASSERT_NE(unknown, nullptr);
    EXPECT_STREQ(unknown->psz_iso639_1, "??");

    struct Row {
        const char *code;
        const char *name;
    };
    // Both three-letter forms lead to the same name ("fre" and "fra" to French). A code without a
    // record comes back as it is, so the user sees "qqx" and not a placeholder, while "und" counts
    // as no language and gives "".
    const Row rows[] = {
        {"en", "English"}, {"eng", "English"}, {"fre", "French"}, {"fra", "French"},
        {"zho", "Chinese"}, {"chi", "Chinese"}, {"qqx", "qqx"},   {"q9", "q9"},
        {"und", ""},       {"", ""},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vur_language_name(r.code), r.name) << r.code;
    EXPECT_EQ(vur_language_name(nullptr), "");
}

TEST(SubtitleRules, SameSlaveLocation)
{
    struct Row {
        const char *attached, *added;
        bool same;
    };
    const Row rows[] = {
        {"http://h/s.srt?token=A", "http://h/s.srt?token=B", true},        /* a first "?token=" */
        {"http://h/s.srt?a=1&token=A&b=2", "http://h/s.srt?a=1&token=B&b=2", true},
        {"http://h/s.srt?a=1&token=A&b=2", "http://h/s.srt?a=1&token=B&b=3", false}, /* after the token */
        {"http://h/s.srt?token=A&x=1", "http://h/s.srt?x=1&access_token=B", true},
        {"http://h/s.srt?token=A", "http://h/s.srt", true},
        {"file:///m/b.srt.bak", "file:///m/b.srt", false},                 /* no prefix match */
        {"http://h/sub2.srt", "http://h/sub", false},
        {"http://h/sub", "http://h/sub2.srt", false},
        {"file:///m/b.srt", "file:///m/b.srt", true},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vur_same_slave_location(r.attached, r.added), r.same) << r.attached << " / " << r.added;
    // The neighbours of the removed parameter are joined again by a single "&", and the fragment
    // stays.
    EXPECT_EQ(vur_strip_token_params("http://h/s?a=1&token=x&b=2#f"), "http://h/s?a=1&b=2#f");
}

/* ---------------------------------------------------------------- inputs */

struct Desc {
    int id;
    std::string name;
};

// Takes over the list and releases it, so the names are copied into strings first; the caller must
// not touch the list afterwards. A null name becomes "", because a std::string cannot be built
// from a null pointer.
std::vector<Desc> to_vector(libvlc_track_description_t *list)
{
    std::vector<Desc> out;
    for (libvlc_track_description_t *d = list; d != nullptr; d = d->p_next)
        out.push_back({d->i_id, d->psz_name ? d->psz_name : ""});
    libvlc_track_description_list_release(list);
    return out;
}

class Subtitles : public vurtest::PlayerTest {
protected:
    // Plays the media and waits until it plays and, when wait_text, until a
    // subtitle track has been added.
    void play_and_wait(libvlc_media_t *md, bool wait_text)
    {
        // The recorder is attached before playback starts; attached later, it could miss the
        // Playing event, and the wait below has no timeout.
        rec = std::make_unique<EventRecorder>(events(), std::vector<int>{libvlc_MediaPlayerPlaying,
                                                                         libvlc_MediaPlayerESAdded,
                                                                         libvlc_MediaPlayerEndReached});
        play(md);
        rec->wait_for(libvlc_MediaPlayerPlaying);
        if (wait_text)
            wait_text_track(0);
    }

    // Index of the first subtitle ESAdded at or after from.
    size_t wait_text_track(size_t from)
    {
        // Audio and video tracks raise ESAdded too, so i2, the track type, decides. With video at
        // index 0 and text at index 3, the first pass returns 0 and the search resumes at 1. To
        // wait for a further subtitle, callers pass the returned index plus one; passing the index
        // itself would find the same event again.
        for (;;) {
            size_t at = rec->wait_for(libvlc_MediaPlayerESAdded, from);
            if (rec->snapshot()[at].i2 == libvlc_track_text)
                return at;
            from = at + 1;
        }
    }

    // Waits until the media item holds n slaves: the input appends a slave
    // once its demuxer has opened, after its track was announced.
    void wait_slaves(int n)
    {
        // This call returns a reference of its own, which is given back after the loop.
        libvlc_media_t *md = libvlc_media_player_get_media(mp);
        ASSERT_NE(md, nullptr);
        for (;;) {
            // The count is written by the input's thread, hence the item's lock. It is dropped
            // before the sleep, or the input could not append the slave being waited for.
            vlc_mutex_lock(&md->p_input_item->lock);
            int have = md->p_input_item->i_slaves;
            vlc_mutex_unlock(&md->p_input_item->lock);
            if (have >= n)
                break;
            usleep(10 * 1000);
        }
        libvlc_media_release(md);
    }

    // Location of the slave that produced track_id ("" for none), from the
    // input's registry.
    std::string slave_of(int track_id)
    {
        // The input and the registry are both held while they are used, and each hold is paired
        // with one release. A track that no slave produced, such as the main file's video, ends in
        // "".
        input_thread_t *input = vur_test_player_hold_input(mp);
        EXPECT_NE(input, nullptr);
        if (input == nullptr)
            return "";
        vur_track_registry *reg = vur_registry_hold_of(VLC_OBJECT(input));
        std::string uri;
        if (reg != nullptr) {
            if (!reg->slave_of_track(track_id, &uri))
                uri.clear();
            reg->release();
        }
        vlc_object_release(input);
        return uri;
    }

    void TearDown() override
    {
        rec.reset(); // listens on the player's manager
        vurtest::PlayerTest::TearDown();
    }

    // Created by play_and_wait(), so the wait helpers can be used only after that call.
    std::unique_ptr<EventRecorder> rec;
};

TEST_F(Subtitles, EmbeddedTrackNamesAndIds)
{
    play_and_wait(libvlc_media_new_path(inst, media_path("tracks.mkv").c_str()), true);

    const auto spu = to_vector(libvlc_video_get_spu_description(mp));
    ASSERT_EQ(spu.size(), 2u);
    // Entry 0 is the Disable choice with id -1; real tracks start at entry 1.
    EXPECT_EQ(spu[0].id, -1);
    json d = parse_spu_text(spu[0].name);
    EXPECT_EQ(d["subtitle_name"], "Disable");
    // 0x1800 is 6144 in decimal, the form the JSON text carries as subtitle_index.
    EXPECT_EQ(spu[1].id, 0x1800);
    json t = parse_spu_text(spu[1].name);
    EXPECT_EQ(t["subtitle_name"], "English - Track 1");
    EXPECT_EQ(t["subtitle_type"], "0");
    EXPECT_EQ(t["subtitle_index"], "6144");

    // Audio and video keep plain names.
    const auto audio = to_vector(libvlc_audio_get_track_description(mp));
    // Two tracks plus the disabling entry. Track numbers count within one kind: the second audio
    // track is "Track 2", yet the video track further down is "Track 1" again.
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0].id, -1);
    EXPECT_EQ(audio[1].id, 0x1100);
    EXPECT_EQ(audio[1].name, "English - Track 1");
    EXPECT_EQ(audio[2].id, 0x1101);
    EXPECT_EQ(audio[2].name, "French - Track 2");
    const auto video = to_vector(libvlc_video_get_track_description(mp));
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[1].id, 0x1011);
    EXPECT_EQ(video[1].name, "Track 1");
}

TEST_F(Subtitles, TitleWithQuoteAndBackslashStaysJson)
{
    play_and_wait(libvlc_media_new_path(inst, media2_path("quote.mkv").c_str()), true);
    const auto spu = to_vector(libvlc_video_get_spu_description(mp));
    ASSERT_EQ(spu.size(), 2u);
    // The title replaces the "Track n" part, and with no language in front it has to come through
    // the JSON text unchanged.
    json t = parse_spu_text(spu[1].name);
    EXPECT_EQ(t["subtitle_name"], "say \"hi\" \\ there");
}

TEST_F(Subtitles, LocalSubtitleFileIsMarked)
{
    // No wait for a subtitle here: the clip brings none of its own, as the two entries checked
    // below show, so such a wait would never return.
    play_and_wait(libvlc_media_new_path(inst, media2_path("long.mp4").c_str()), false);
    const std::string path = media2_path("film.ass");
    ASSERT_EQ(libvlc_media_player_add_slave(mp, libvlc_media_slave_type_subtitle, ("file://" + path).c_str(), false),
              0);
    // The successful return does not mean that the track exists yet. The list is read only after
    // the track has been announced.
    wait_text_track(0);
    EXPECT_TRUE(var_GetBool(core(), "is-using-subtitle-file"));
    EXPECT_TRUE(log->any_contains("set is-using-subtitle-file to true :0"));

    const auto spu = to_vector(libvlc_video_get_spu_description(mp));
    ASSERT_EQ(spu.size(), 2u);
    // 0x1500 is 5376, the subtitle_index expected below. It lies apart from the embedded
    // subtitle's 0x1800.
    EXPECT_EQ(spu[1].id, 0x1500);
    json t = parse_spu_text(spu[1].name);
    EXPECT_EQ(t["subtitle_name"], "film.ass");
    EXPECT_EQ(t["subtitle_type"], "1");
    EXPECT_EQ(t["subtitle_location"], "file://" + path);
    EXPECT_EQ(t["subtitle_index"], "5376");

    // The slave record is known by the track its own demuxer made.
    EXPECT_EQ(slave_of(0x1500), "file://" + path);
    EXPECT_EQ(slave_of(0x1011), "") << "the video is no slave's";
}

// Serves the media directory over HTTP from within the test, so that subtitle locations can carry
// query parameters and tokens.
class SubtitlesNet : public Subtitles {
protected:
    void SetUp() override
    {
        Subtitles::SetUp();
        server = std::make_unique<tolvan::testbed::HttpServer>(
            tolvan::testbed::HttpServerOptions{.root = VUR_PLAYBACK_MEDIA_DIR});
        // Port 0 means that the server is not listening, and no URL built from it could be opened.
        ASSERT_NE(server->port(), 0);
    }
    void TearDown() override
    {
        // The player goes first and the server last, so that an input still reading over HTTP does
        // not lose its server midway.
        Subtitles::TearDown();
        server.reset();
    }

    // Returns 0 when the slave is accepted and -1 when it is refused. The final false leaves the
    // new track unselected.
    int add(const std::string &mrl)
    {
        return libvlc_media_player_add_slave(mp, libvlc_media_slave_type_subtitle, mrl.c_str(), false);
    }

    std::unique_ptr<tolvan::testbed::HttpServer> server;
};

TEST_F(SubtitlesNet, NetworkFileNamesAndMaskedTokens)
{
    play_and_wait(libvlc_media_new_path(inst, media2_path("long.mp4").c_str()), false);
    struct Row {
        std::string mrl;
        const char *name;
    };
    const Row rows[] = {
        {server->url("/sub1.srt?token=SECRET1&subtitle_path=%2Fdir%2Fsub1.srt"), "sub1.srt"},
        {server->url("/b.srt?subtitle_path=%2fx%2fb.srt&access_token=SECRET2"), "b.srt"},
        {server->url("/film.ass?token=SECRET3"), nullptr}, /* no subtitle_path: the plain name */
    };
    // Adding one file at a time and waiting for its track fixes the order: row k gets id 0x1500 +
    // k and stands at entry k + 1 of the list, after Disable. The loop below relies on both.
    size_t from = 0;
    for (const Row &r : rows) {
        ASSERT_EQ(add(r.mrl), 0) << r.mrl;
        from = wait_text_track(from) + 1;
    }

    const auto spu = to_vector(libvlc_video_get_spu_description(mp));
    ASSERT_EQ(spu.size(), 4u);
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE(rows[k].mrl);
        json t = parse_spu_text(spu[k + 1].name);
        EXPECT_EQ(t["subtitle_type"], "1");
        EXPECT_EQ(spu[k + 1].id, 0x1500 + (int)k);
        EXPECT_EQ(t["subtitle_index"], std::to_string(0x1500 + k));
        const std::string location = t["subtitle_location"];
        EXPECT_EQ(location.find("SECRET"), std::string::npos) << location;
        EXPECT_NE(location.find("token=***"), std::string::npos) << location;
        // The third file has no subtitle_path and becomes "Track 3", not "Track 1": the number
        // counts the named files before it as well.
        const std::string name = rows[k].name != nullptr ? rows[k].name : "Track " + std::to_string(k + 1);
        EXPECT_EQ(t["subtitle_name"], name);
        // Masking applies to the text handed out. The record behind the track keeps the full
        // location.
        EXPECT_EQ(slave_of(0x1500 + (int)k), rows[k].mrl) << "the item's record, token and all";
    }
    // The layer's own lines carry no token either.
    for (const auto &line : log->containing("libvlc_get_track_description"))
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    // Guards the loop above, which would also pass if no such line had been logged.
    EXPECT_FALSE(log->containing("libvlc_get_track_description:spu-es").empty());
}

TEST_F(SubtitlesNet, DuplicatesAreRefusedWhateverTheToken)
{
    play_and_wait(libvlc_media_new_path(inst, media2_path("long.mp4").c_str()), false);
    size_t from = 0;
    ASSERT_EQ(add(server->url("/sub1.srt?token=FIRSTTOKEN")), 0);
    from = wait_text_track(from) + 1;
    ASSERT_EQ(add(server->url("/film.ass?x=1&token=T1&y=2")), 0);
    from = wait_text_track(from) + 1;
    // A track is announced before its slave is on the item. Without this wait a repeated location
    // could be tried before there is an entry to match it.
    wait_slaves(2);

    struct Row {
        std::string mrl;
        int result;
    };
    // Without tokens, the third row is "/film.ass?x=1&y=2", the same as the file already attached.
    // With y=3 it is a different file, and it gets its own track.
    const Row rows[] = {
        {server->url("/sub1.srt?token=OTHERTOKEN"), -1},       /* another first "?token=" */
        {server->url("/sub1.srt"), -1},                        /* no token at all */
        {server->url("/film.ass?x=1&token=T2&y=2"), -1},       /* "&token=" */
        {server->url("/film.ass?x=1&token=T2&y=3"), 0},        /* another parameter differs */
    };
    for (const Row &r : rows) {
        EXPECT_EQ(add(r.mrl), r.result) << r.mrl;
        // A refused file never produces a track, so waiting after -1 would block forever.
        if (r.result == 0)
            from = wait_text_track(from) + 1;
    }
    const auto warnings = log->containing("spu have add [");
    // One warning for each of the three refusals and none for the accepted file.
    ASSERT_EQ(warnings.size(), 3u);
    for (const auto &w : warnings) {
        EXPECT_EQ(w.find("OTHERTOKEN"), std::string::npos) << w;
        EXPECT_EQ(w.find("T2"), std::string::npos) << w;
    }
    // The first refusal is the row with OTHERTOKEN, so its warning must show the parameter with
    // the value masked, not dropped.
    EXPECT_NE(warnings[0].find("token=***"), std::string::npos) << warnings[0];
}

TEST_F(Subtitles, BesideItsBackupCopy)
{
    play_and_wait(libvlc_media_new_path(inst, media2_path("long.mp4").c_str()), false);
    // The backup's location begins with the complete location of b.srt, so a check by prefix would
    // take the second file for a duplicate of the first.
    const std::string bak = "file://" + media2_path("b.srt.bak");
    const std::string srt = "file://" + media2_path("b.srt");
    ASSERT_EQ(libvlc_media_player_add_slave(mp, libvlc_media_slave_type_subtitle, bak.c_str(), false), 0);
    size_t from = wait_text_track(0) + 1;
    // The backup has to be on the item before b.srt is added, or the comparison under test would
    // have nothing to compare with.
    wait_slaves(1);
    EXPECT_EQ(libvlc_media_player_add_slave(mp, libvlc_media_slave_type_subtitle, srt.c_str(), false), 0);
    wait_text_track(from);
    wait_slaves(2);
    // The exact same location is still refused, and the single warning below belongs to this call
    // and not to the one before it.
    EXPECT_EQ(libvlc_media_player_add_slave(mp, libvlc_media_slave_type_subtitle, srt.c_str(), false), -1);
    EXPECT_EQ(log->containing("spu have add [").size(), 1u);
}

} // namespace
