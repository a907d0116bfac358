// The track registry and the wrapping demuxer's es_out against a fake
// downstream es_out that plays the core: it gives ES ids, fires the choice
// event inside the add (as the core's list callback does, same thread) and
// records what reaches it.
#include "track_registry/track_registry.h"
#include "wrapdemux/es_out_wrap.h"
#include "wrapdemux/rules.h"

#include <vur/engine_ext.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
libvlc_int_t *libvlc_InternalCreate(void);
int libvlc_InternalInit(libvlc_int_t *, int argc, const char *ppsz_argv[]);
void libvlc_InternalCleanup(libvlc_int_t *);
void libvlc_InternalDestroy(libvlc_int_t *);
}
/* The registry's warnings name their module; the library defines it. */
extern const char vlc_module_name[] = "vur_registry_tests";

namespace {

/* ---------------------------------------------------------------- fake core es_out */

struct FakeEs {
    int es_id;
    int cat;
};

struct FakeCore {
    es_out_t out{};
    vur_track_registry *reg = nullptr;
    int next_es_id = 100;        /* the core's own ids for formats without one */
    bool in_program = true;      /* adds raise their choice event */
    std::vector<std::unique_ptr<FakeEs>> ess;
    std::vector<int> choices[3]; /* per var: video, audio, spu */
    std::vector<int> queries;    /* every control query received */
    std::vector<es_out_id_t *> selected;
    std::vector<uint32_t> sent_flags;
    std::vector<es_out_id_t *> deleted;
    std::vector<es_out_id_t *> off; /* ESs the core has unselected (others are on) */

    static FakeCore *of(es_out_t *o) { return reinterpret_cast<FakeCore *>(o->p_sys); }
    static int var_index(int cat) { return cat == VIDEO_ES ? 0 : cat == AUDIO_ES ? 1 : 2; }

    static es_out_id_t *add(es_out_t *o, const es_format_t *fmt)
    {
        FakeCore *c = of(o);
        auto es = std::make_unique<FakeEs>(FakeEs{fmt->i_id >= 0 ? fmt->i_id : c->next_es_id++, fmt->i_cat});
        if (c->in_program)
            c->choice(fmt->i_cat, es->es_id);
        c->ess.push_back(std::move(es));
        return reinterpret_cast<es_out_id_t *>(c->ess.back().get());
    }
    static int send(es_out_t *o, es_out_id_t *, block_t *b)
    {
        of(o)->sent_flags.push_back(b->i_flags);
        block_Release(b);
        return VLC_SUCCESS;
    }
    static void del(es_out_t *o, es_out_id_t *es) { of(o)->deleted.push_back(es); }
    static int control(es_out_t *o, int query, va_list args)
    {
        FakeCore *c = of(o);
        c->queries.push_back(query);
        if (query == ES_OUT_SET_ES)
            c->selected.push_back(va_arg(args, es_out_id_t *));
        if (query == ES_OUT_SET_ES_STATE) {
            es_out_id_t *es = va_arg(args, es_out_id_t *);
            const bool on = (bool)va_arg(args, int);
            c->off.erase(std::remove(c->off.begin(), c->off.end(), es), c->off.end());
            if (!on)
                c->off.push_back(es);
        }
        if (query == ES_OUT_GET_ES_STATE) {
            es_out_id_t *es = va_arg(args, es_out_id_t *);
            *va_arg(args, bool *) = std::find(c->off.begin(), c->off.end(), es) == c->off.end();
        }
        return VLC_SUCCESS;
    }
    size_t count(int query) const { return (size_t)std::count(queries.begin(), queries.end(), query); }
    bool was_deleted(es_out_id_t *es) const { return std::find(deleted.begin(), deleted.end(), es) != deleted.end(); }

    /* What the layer's list callback does for a new choice. */
    int choice(int cat, int es_id)
    {
        auto &list = choices[var_index(cat)];
        if (list.empty())
            list.push_back(-1); /* "Disable" */
        list.push_back(es_id);
        bool wanted = false;
        return reg->choice_added(cat, es_id, (int)list.size() - 1, &wanted);
    }

    explicit FakeCore(vur_track_registry *r) : reg(r)
    {
        out.pf_add = add;
        out.pf_send = send;
        out.pf_del = del;
        out.pf_control = control;
        out.p_sys = reinterpret_cast<es_out_sys_t *>(this);
    }
};

struct Add {
    int cat;
    const char *codec;  /* fourcc */
    int requested;      /* -1: none */
    int wrapper;        /* 0: plain wrapper, 1: wrapper that opened a subtitle file */
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        reg = new vur_track_registry();
        core = std::make_unique<FakeCore>(reg);
        plain = vur_wrap_es_out_new(&core->out, reg, nullptr, false, nullptr);
        subfile = vur_wrap_es_out_new(&core->out, reg, nullptr, true, "file:///m/film.ass");
    }
    void TearDown() override
    {
        vur_wrap_es_out_delete(plain);
        vur_wrap_es_out_delete(subfile);
        reg->release();
    }

    es_out_id_t *add(const Add &a)
    {
        es_format_t fmt;
        es_format_Init(&fmt, a.cat, VLC_FOURCC(a.codec[0], a.codec[1], a.codec[2], a.codec[3]));
        vur_wrap_es_out *w = a.wrapper ? subfile : plain;
        if (a.requested >= 0) {
            /* What vur_es_request_track_id does for the demuxer on w. */
            reg->request_track_id(&w->out, a.requested);
        }
        es_out_id_t *es = es_out_Add(&w->out, &fmt);
        es_format_Clean(&fmt);
        return es;
    }
    int track_of(es_out_id_t *es) { return reg->track_id_of_es(reinterpret_cast<FakeEs *>(es)->es_id); }
    int es_id_of(es_out_id_t *es) { return reinterpret_cast<FakeEs *>(es)->es_id; }

    vur_track_registry *reg;
    std::unique_ptr<FakeCore> core;
    vur_wrap_es_out *plain;
    vur_wrap_es_out *subfile;
};

/* ---------------------------------------------------------------- assignment */

TEST_F(Registry, TrackIdsPerKindInOrderOfCreation)
{
    struct Row {
        Add add;
        int track_id;
        bool subtitle_file;
    };
    const Row rows[] = {
        {{VIDEO_ES, "h264", -1, 0}, 0x1011, false},
        {{VIDEO_ES, "hevc", -1, 0}, 0x1012, false},
        {{AUDIO_ES, "mp4a", -1, 0}, 0x1100, false},
        {{AUDIO_ES, "a52 ", -1, 0}, 0x1101, false},
        {{SPU_ES, "bdpg", -1, 0}, 0x1200, false},
        {{SPU_ES, "subt", -1, 0}, 0x1800, false},
        /* A subtitle file's ES ignores a requested id. */
        {{SPU_ES, "subt", 7, 1}, 0x1500, true},
        /* The wrapper that opened a subtitle file marks only its own ESs:
         * this add comes through the other one. */
        {{SPU_ES, "subt", -1, 0}, 0x1801, false},
        {{AUDIO_ES, "mpga", 3, 0}, 3, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.add.codec);
        es_out_id_t *es = add(r.add);
        ASSERT_NE(es, nullptr);
        EXPECT_EQ(track_of(es), r.track_id);
        vur_track_entry e;
        ASSERT_TRUE(reg->entry_by_es_id(es_id_of(es), &e));
        EXPECT_EQ(e.subtitle_file, r.subtitle_file);
        EXPECT_EQ(e.source_location, r.subtitle_file ? "file:///m/film.ass" : "");
        EXPECT_EQ(reg->es_id_of_track(r.track_id), es_id_of(es));
    }
    /* A closed-caption channel: made inside the core, seen only as a choice. */
    EXPECT_EQ(core->choice(SPU_ES, 900), 0x1802);
    EXPECT_EQ(reg->track_id_of_es(900), 0x1802);
    vur_track_entry cc;
    ASSERT_TRUE(reg->entry_by_track_id(0x1802, &cc));
    EXPECT_EQ(cc.es, nullptr);
}

TEST_F(Registry, TheNewestEsOwnsARepeatedTrackId)
{
    es_out_id_t *old_es = add({AUDIO_ES, "mp4a", 3, 0});
    es_out_id_t *new_es = add({AUDIO_ES, "mp4a", 3, 0});
    EXPECT_EQ(track_of(old_es), -1);
    EXPECT_EQ(track_of(new_es), 3);
    EXPECT_EQ(reg->es_id_of_track(3), es_id_of(new_es));
}

TEST_F(Registry, AnEsOutsideTheProgramIsBoundAtItsLaterChoice)
{
    core->in_program = false;
    es_format_t fmt;
    es_format_Init(&fmt, AUDIO_ES, VLC_CODEC_MP4A);
    fmt.i_id = 0x44; /* a PID */
    es_out_id_t *pid = es_out_Add(&plain->out, &fmt);
    fmt.i_id = -1;
    es_out_id_t *noid = es_out_Add(&plain->out, &fmt);
    es_format_Clean(&fmt);
    /* Known by its PID at once; the other one only after its choice. */
    EXPECT_EQ(reg->es_id_of_track(0x1100), 0x44);
    EXPECT_EQ(reg->track_id_of_es(es_id_of(noid)), -1);
    vur_track_entry e;
    ASSERT_TRUE(reg->entry_by_track_id(0x1101, &e));
    EXPECT_EQ(e.es_id, -1);
    EXPECT_EQ(core->choice(AUDIO_ES, es_id_of(noid)), 0x1101);
    EXPECT_EQ(reg->track_id_of_es(es_id_of(noid)), 0x1101);
    EXPECT_EQ(core->choice(AUDIO_ES, 0x44), 0x1100);
    (void)pid;
}

TEST_F(Registry, CountersStopBeforeTheNextRange)
{
    struct Row {
        int cat;
        const char *codec;
        int wrapper;
        int first, last;
    };
    const Row rows[] = {
        {VIDEO_ES, "h264", 0, 0x1011, 0x10FF},
        {AUDIO_ES, "mp4a", 0, 0x1100, 0x11FF},
        {SPU_ES, "bdpg", 0, 0x1200, 0x14FF},
        {SPU_ES, "subt", 1, 0x1500, 0x17FF},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.codec);
        int id = -1;
        for (int k = r.first; k <= r.last; k++)
            id = track_of(add({r.cat, r.codec, -1, r.wrapper}));
        EXPECT_EQ(id, r.last);
        /* One more (the 257th audio track, the 240th video track, ...). */
        EXPECT_EQ(track_of(add({r.cat, r.codec, -1, r.wrapper})), -1);
        EXPECT_EQ(track_of(add({r.cat, r.codec, -1, r.wrapper})), -1);
    }
    /* The -1s do not take the last id from its ES. */
    EXPECT_NE(reg->es_id_of_track(0x11FF), -1);
}

/* ---------------------------------------------------------------- wants */

TEST_F(Registry, WantsAreRememberedOnlyInTheirRanges)
{
    struct Row {
        int track_id;
        bool remembered;
        int category;
    };
    const Row rows[] = {
        {0x1105, true, AUDIO_ES}, {0x1200, true, SPU_ES},  {0x1801, true, SPU_ES},
        {0x1501, false, SPU_ES},  {0x1011, false, VIDEO_ES}, {0, false, AUDIO_ES},
        {-5, false, AUDIO_ES},    {3, false, AUDIO_ES},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.track_id);
        auto *fresh = new vur_track_registry();
        EXPECT_EQ(fresh->es_id_of_track(r.track_id), -1);
        EXPECT_EQ(fresh->wanted_track_id(r.category), r.remembered ? r.track_id : -1);
        fresh->release();
    }
    /* A later want of a category replaces the earlier one. */
    EXPECT_EQ(reg->es_id_of_track(0x1105), -1);
    EXPECT_EQ(reg->es_id_of_track(0x1107), -1);
    EXPECT_EQ(reg->wanted_track_id(AUDIO_ES), 0x1107);
    /* Unknown ES ids convert to -1 and are not remembered as anything. */
    EXPECT_EQ(reg->track_id_of_es(12345), -1);
    EXPECT_EQ(reg->track_id_of_es(-1), -1);
}

TEST_F(Registry, AWantedTrackIsSelectedAtTheNextDemux)
{
    EXPECT_EQ(reg->es_id_of_track(0x1101), -1);
    es_out_id_t *a0 = add({AUDIO_ES, "mp4a", -1, 0});
    es_out_id_t *a1 = add({AUDIO_ES, "mp4a", -1, 0});
    EXPECT_EQ(track_of(a1), 0x1101);
    EXPECT_EQ(reg->wanted_track_id(AUDIO_ES), -1); /* taken by its ES */
    EXPECT_TRUE(core->selected.empty());           /* not during the add */

    vur_wrap_es_out_select_wanted(plain);
    ASSERT_EQ(core->selected.size(), 1u);
    EXPECT_EQ(core->selected[0], a1);
    vur_wrap_es_out_select_wanted(plain); /* once */
    EXPECT_EQ(core->selected.size(), 1u);
    (void)a0;
}

TEST_F(Registry, AWantOfAnEsWithoutEsIdIsSelectedOnceItsChoiceAppears)
{
    core->in_program = false;
    es_out_id_t *a = add({AUDIO_ES, "mp4a", -1, 0});
    EXPECT_EQ(reg->es_id_of_track(0x1100), -1); /* no ES id yet: remembered */
    vur_wrap_es_out_select_wanted(plain);
    EXPECT_TRUE(core->selected.empty());
    core->choice(AUDIO_ES, es_id_of(a));
    vur_wrap_es_out_select_wanted(plain);
    ASSERT_EQ(core->selected.size(), 1u);
    EXPECT_EQ(core->selected[0], a);
}

TEST_F(Registry, AWantedClosedCaptionIsLeftToTheLayer)
{
    EXPECT_EQ(reg->es_id_of_track(0x1800), -1);
    bool wanted = false;
    EXPECT_EQ(reg->choice_added(SPU_ES, 77, 1, &wanted), 0x1800);
    EXPECT_TRUE(wanted);
    EXPECT_EQ(reg->wanted_track_id(SPU_ES), -1);
}

/* ---------------------------------------------------------------- es_out */

TEST_F(Registry, FlaggedBlocksAreCountedAndReachTheCoreWithoutTheFlag)
{
    es_out_id_t *es = add({AUDIO_ES, "mp4a", -1, 0});
    struct Row {
        size_t size;
        uint32_t flags;
        uint64_t counted;
    };
    const Row rows[] = {
        {100, VUR_BLOCK_FLAG_READ_BYTES, 100},
        {50, BLOCK_FLAG_DISCONTINUITY, 100},
        {25, VUR_BLOCK_FLAG_READ_BYTES | BLOCK_FLAG_TYPE_I, 125},
    };
    for (const Row &r : rows) {
        block_t *b = block_Alloc(r.size);
        ASSERT_NE(b, nullptr);
        b->i_flags = r.flags;
        EXPECT_EQ(es_out_Send(&plain->out, es, b), VLC_SUCCESS);
        EXPECT_EQ(reg->read_bytes(), r.counted);
        EXPECT_EQ(core->sent_flags.back(), r.flags & ~(uint32_t)VUR_BLOCK_FLAG_READ_BYTES);
    }
}

TEST_F(Registry, DeletedEsLosesItsEntryAfterTheCoreDeletedIt)
{
    es_out_id_t *es = add({SPU_ES, "subt", -1, 0});
    int es_id = es_id_of(es);
    EXPECT_EQ(reg->track_id_of_es(es_id), 0x1800);
    es_out_Del(&plain->out, es);
    /* Retired: its decoder plays out what it holds. */
    EXPECT_FALSE(core->was_deleted(es));
    EXPECT_EQ(reg->track_id_of_es(es_id), 0x1800);
    vur_wrap_es_out_flush_retired(plain);
    EXPECT_TRUE(core->was_deleted(es));
    EXPECT_EQ(reg->track_id_of_es(es_id), -1);
}

/* An adaptive stream re-creates its tracks (a new representation, a
 * discontinuity): the new ES of a track takes the id of the one it
 * replaces, alive or already deleted, when category, language, codec and
 * (audio) channel count match; the user's audio track is wanted again. */
TEST(AdaptiveRegistry, AReCreatedTrackKeepsItsIdAndTheChosenAudioIsWantedAgain)
{
    vur_track_registry *reg = new vur_track_registry();
    int stream, other; /* two adaptive owners */
    uintptr_t next_es = 0x1000;
    struct Added {
        es_out_id_t *es;
        int id;
    };
    auto add = [&](const void *owner, uint64_t batch, int cat, const char *codec, const char *lang,
                   unsigned channels, int selected_audio = -1) {
        es_format_t fmt;
        es_format_Init(&fmt, cat, VLC_FOURCC(codec[0], codec[1], codec[2], codec[3]));
        if (lang != nullptr)
            fmt.psz_language = strdup(lang);
        fmt.audio.i_channels = channels;
        vur_adaptive_add hint;
        hint.batch = batch;
        hint.selected_audio = selected_audio;
        const int id = reg->begin_add(&fmt, owner, false, nullptr, -1, &hint);
        auto *es = reinterpret_cast<es_out_id_t *>(next_es++);
        reg->end_add(es);
        es_format_Clean(&fmt);
        return Added{es, id};
    };
    auto id_of = [&](es_out_id_t *es) {
        for (const auto &e : reg->entries())
            if (e.es == es)
                return e.track_id;
        return -2; /* no entry */
    };

    /* First batch: two tracks that look alike in one batch are two tracks. */
    const Added v = add(&stream, 1, VIDEO_ES, "h264", nullptr, 0);
    const Added eng = add(&stream, 1, AUDIO_ES, "mp4a", "eng", 2);
    const Added fre = add(&stream, 1, AUDIO_ES, "mp4a", "fre", 2);
    const Added eng2 = add(&stream, 1, AUDIO_ES, "mp4a", "eng", 2);
    EXPECT_EQ(v.id, 0x1011);
    EXPECT_EQ(eng.id, 0x1100);
    EXPECT_EQ(fre.id, 0x1101);
    EXPECT_EQ(eng2.id, 0x1102);

    /* Second batch, the old ESs still alive: the new ones take the ids. */
    const Added v_b = add(&stream, 2, VIDEO_ES, "h264", nullptr, 0);
    const Added fre_b = add(&stream, 2, AUDIO_ES, "mp4a", "fre", 2, 0x1101);
    EXPECT_EQ(v_b.id, 0x1011);
    EXPECT_EQ(fre_b.id, 0x1101);
    EXPECT_EQ(id_of(v.es), -1) << "the old ES lost its id to the new one";
    EXPECT_EQ(id_of(fre.es), -1);
    std::vector<es_out_id_t *> wanted = reg->take_wanted(&stream);
    ASSERT_EQ(wanted.size(), 1u) << "the chosen audio track is selected again";
    EXPECT_EQ(wanted[0], fre_b.es);

    /* Deleted before their successors came: their ids are remembered, and
     * the first successor takes the first one. */
    reg->es_deleted(eng.es);
    reg->es_deleted(eng2.es);
    EXPECT_EQ(id_of(eng.es), -2);
    const Added eng_c = add(&stream, 3, AUDIO_ES, "mp4a", "eng", 2, 0x1101);
    EXPECT_EQ(eng_c.id, 0x1100);
    EXPECT_TRUE(reg->take_wanted(&stream).empty()) << "not the chosen one";

    /* What differs is another track. */
    struct Row {
        const void *owner;
        int cat;
        const char *codec;
        const char *lang;
        unsigned channels;
    };
    const Row others[] = {
        {&stream, AUDIO_ES, "mp4a", "eng", 6}, /* channel count */
        {&stream, AUDIO_ES, "mp4a", "ger", 2}, /* language */
        {&stream, AUDIO_ES, "ac-3", "fre", 2}, /* codec */
        {&other, AUDIO_ES, "mp4a", "fre", 2},  /* another stream */
    };
    int expect = 0x1103;
    for (const Row &r : others) {
        SCOPED_TRACE(expect);
        EXPECT_EQ(add(r.owner, 4, r.cat, r.codec, r.lang, r.channels).id, expect++);
    }
    EXPECT_EQ(id_of(fre_b.es), 0x1101);

    /* A plain add (not adaptive) never takes an id over. */
    es_format_t fmt;
    es_format_Init(&fmt, AUDIO_ES, VLC_FOURCC('m', 'p', '4', 'a'));
    fmt.psz_language = strdup("fre");
    fmt.audio.i_channels = 2;
    EXPECT_EQ(reg->begin_add(&fmt, &stream, false, nullptr, -1), expect);
    reg->end_add(reinterpret_cast<es_out_id_t *>(next_es++));
    es_format_Clean(&fmt);

    /* The stream's wrapper goes: what it deleted is forgotten. */
    reg->es_deleted(fre_b.es);
    reg->owner_gone(&stream);
    EXPECT_EQ(add(&stream, 5, AUDIO_ES, "mp4a", "fre", 2).id, expect + 1);

    /* Adds made while the adaptive demuxer opened, before the wrapper knew
     * it was one, become its first batch: a master playlist's tracks as its
     * codec list declares them, without language or channel count. The
     * segment's tracks then take their ids. */
    int opening;
    int declared[2];
    const int cats[2] = {VIDEO_ES, AUDIO_ES};
    const vlc_fourcc_t codecs[2] = {VLC_FOURCC('a', 'v', 'c', '1'), VLC_FOURCC('m', 'p', '4', 'a')};
    for (int i = 0; i < 2; i++) {
        es_format_Init(&fmt, cats[i], codecs[i]);
        declared[i] = reg->begin_add(&fmt, &opening, false, nullptr, -1);
        reg->end_add(reinterpret_cast<es_out_id_t *>(next_es++));
        es_format_Clean(&fmt);
    }
    reg->adopt_batch(&opening, 1);
    EXPECT_EQ(add(&opening, 2, VIDEO_ES, "h264", nullptr, 0).id, declared[0]);
    EXPECT_EQ(add(&opening, 2, AUDIO_ES, "mp4a", "eng", 2).id, declared[1]);
    EXPECT_EQ(add(&opening, 2, AUDIO_ES, "mp4a", "fre", 2).id, declared[1] + 1) << "a new track";
    reg->release();
}

/* Demuxers let go of their ESs at the end of a source (an unselect, a
 * delete); the core would kill the decoders with everything queued in them. */
TEST_F(Registry, TheInnerDemuxerLettingGoKeepsTheDecodersPlayingOut)
{
    es_out_id_t *video = add({VIDEO_ES, "h264", -1, 0});
    es_out_id_t *audio = add({AUDIO_ES, "mp4a", -1, 0});
    bool on = true;

    /* An unselect parks the ES: off for the demuxer, still on downstream. */
    EXPECT_EQ(es_out_Control(&plain->out, ES_OUT_SET_ES_STATE, video, false), VLC_SUCCESS);
    EXPECT_EQ(core->count(ES_OUT_SET_ES_STATE), 0u);
    EXPECT_EQ(es_out_Control(&plain->out, ES_OUT_GET_ES_STATE, video, &on), VLC_SUCCESS);
    EXPECT_FALSE(on);
    EXPECT_EQ(es_out_Control(&plain->out, ES_OUT_GET_ES_STATE, audio, &on), VLC_SUCCESS);
    EXPECT_TRUE(on);
    /* Selected again by the demuxer: it never left downstream. */
    EXPECT_EQ(es_out_Control(&plain->out, ES_OUT_SET_ES_STATE, video, true), VLC_SUCCESS);
    EXPECT_EQ(core->count(ES_OUT_SET_ES_STATE), 0u);
    es_out_Control(&plain->out, ES_OUT_GET_ES_STATE, video, &on);
    EXPECT_TRUE(on);
    /* A seek wakes parked ESs up, for the demuxer to select them again. */
    es_out_Control(&plain->out, ES_OUT_SET_ES_STATE, video, false);
    vur_wrap_es_out_on_seek(plain);
    es_out_Control(&plain->out, ES_OUT_GET_ES_STATE, video, &on);
    EXPECT_TRUE(on);
    /* An ES the core has already switched off: the unselect goes down. */
    core->off.push_back(audio);
    es_out_Control(&plain->out, ES_OUT_SET_ES_STATE, audio, false);
    EXPECT_EQ(core->count(ES_OUT_SET_ES_STATE), 1u);
    core->off.clear();

    /* A delete retires the ES until one of its category comes (a chained
     * source goes on), a seek, or the close. */
    es_out_Del(&plain->out, audio);
    es_out_Del(&plain->out, video);
    EXPECT_TRUE(core->deleted.empty());
    es_out_id_t *audio2 = add({AUDIO_ES, "vorb", -1, 0});
    EXPECT_TRUE(core->was_deleted(audio));
    EXPECT_FALSE(core->was_deleted(video));
    vur_wrap_es_out_on_seek(plain);
    EXPECT_TRUE(core->was_deleted(video));
    es_out_Del(&plain->out, audio2);
    EXPECT_FALSE(core->was_deleted(audio2));
    vur_wrap_es_out_flush_retired(plain);
    EXPECT_TRUE(core->was_deleted(audio2));
    EXPECT_EQ(core->deleted.size(), 3u);
}

/* The selected-track query, with a real input-like object for "audio-es". */
class SelectedTrackQuery : public Registry {
protected:
    void SetUp() override
    {
        Registry::SetUp();
        core_inst = libvlc_InternalCreate();
        const char *argv[] = {"--ignore-config", "-q"};
        ASSERT_EQ(libvlc_InternalInit(core_inst, 2, argv), VLC_SUCCESS);
        obj = (vlc_object_t *)vlc_object_create(core_inst, sizeof(vlc_object_t));
        var_Create(obj, "audio-es", VLC_VAR_INTEGER);
        with_input = vur_wrap_es_out_new(&core->out, reg, obj, false, nullptr);
    }
    void TearDown() override
    {
        vur_wrap_es_out_delete(with_input);
        vlc_object_release(obj);
        libvlc_InternalCleanup(core_inst);
        libvlc_InternalDestroy(core_inst);
        Registry::TearDown();
    }
    int ask(vur_wrap_es_out *w, const char *var)
    {
        int id = 12345;
        EXPECT_EQ(es_out_Control(&w->out, VUR_ES_OUT_GET_SELECTED_TRACK_ID, var, &id), VLC_SUCCESS);
        return id;
    }
    libvlc_int_t *core_inst = nullptr;
    vlc_object_t *obj = nullptr;
    vur_wrap_es_out *with_input = nullptr;
};

TEST_F(SelectedTrackQuery, AnsweredHereAndNeverPassedOn)
{
    add({AUDIO_ES, "mp4a", -1, 0});
    es_out_id_t *a1 = add({AUDIO_ES, "mp4a", -1, 0});
    var_SetInteger(obj, "audio-es", es_id_of(a1));
    EXPECT_EQ(ask(with_input, "audio-es"), 0x1101);
    EXPECT_EQ(ask(with_input, "spu-es"), -1);
    var_SetInteger(obj, "audio-es", -1); /* audio off */
    EXPECT_EQ(ask(with_input, "audio-es"), -1);
    EXPECT_EQ(ask(plain, "audio-es"), -1); /* no input known */
    for (int q : core->queries)
        EXPECT_NE(q, VUR_ES_OUT_GET_SELECTED_TRACK_ID);
    /* Everything else goes on. */
    es_out_Control(&with_input->out, ES_OUT_SET_ES, a1);
    EXPECT_EQ(core->queries.back(), ES_OUT_SET_ES);
    EXPECT_GE(VUR_ES_OUT_GET_SELECTED_TRACK_ID, ES_OUT_PRIVATE_START);
}

/* A demuxer under an input reaches the registry by inheritance. */
TEST_F(SelectedTrackQuery, ADemuxerRequestsItsTrackIdThroughTheInput)
{
    auto *demux = static_cast<demux_t *>(vlc_object_create(obj, sizeof(demux_t)));
    ASSERT_NE(demux, nullptr);
    demux->out = &plain->out;
    EXPECT_EQ(vur_es_request_track_id(demux, 3), VLC_EGENERIC); /* no registry yet */

    var_Create(obj, VUR_TRACK_REGISTRY_VAR, VLC_VAR_ADDRESS);
    var_SetAddress(obj, VUR_TRACK_REGISTRY_VAR, reg);
    EXPECT_EQ(vur_es_request_track_id(demux, 3), VLC_SUCCESS);
    es_out_id_t *es = add({AUDIO_ES, "mp4a", -1, 0});
    EXPECT_EQ(track_of(es), 3);
    /* Once: the next add is counted again. */
    EXPECT_EQ(track_of(add({AUDIO_ES, "mp4a", -1, 0})), 0x1100);

    vur_input_add_read_bytes(VLC_OBJECT(demux), 4096);
    EXPECT_EQ(reg->read_bytes(), 4096u);
    var_SetAddress(obj, VUR_TRACK_REGISTRY_VAR, nullptr);
    vlc_object_release(demux);
}

/* ---------------------------------------------------------------- slave side table */

TEST_F(Registry, SlaveTableMapsTrackIdsOnly)
{
    reg->slave_add_track("file:///m/sub1.srt", 0x1500);
    reg->slave_add_track("file:///m/sub1.srt", 0x1501);
    reg->slave_add_track("file:///m/b.srt", 0x1502);
    std::string uri;
    EXPECT_TRUE(reg->slave_of_track(0x1501, &uri));
    EXPECT_EQ(uri, "file:///m/sub1.srt");
    EXPECT_FALSE(reg->slave_of_track(3, &uri)); /* an ES id is no key */
    EXPECT_EQ(reg->slave_tracks("file:///m/sub1.srt"), (std::vector<int>{0x1500, 0x1501}));
    reg->slave_forget("file:///m/sub1.srt");
    EXPECT_FALSE(reg->slave_of_track(0x1500, &uri));
    EXPECT_TRUE(reg->slave_of_track(0x1502, &uri));
}

/* ---------------------------------------------------------------- demuxer choice */

TEST(DemuxChoice, ExtensionRules)
{
    struct Row {
        const char *access, *location, *requested;
        const char *name;
        bool m2ts, refuse;
    };
    const Row rows[] = {
        {"file", "/m/film.TS", "any", "avformat", false, false},
        {"file", "/m/film.M2TS", "any", "avformat", true, false},
        {"file", "/m/clip.vob", "any", "avformat", false, false},
        {"file", "/m/clip.mpg", "any", "avformat", false, false},
        {"file", "/m/song.mp3", "any", "avformat", false, false},
        {"file", "/m/song.ogg", "any", "avformat", false, false},
        {"file", "/m/movie.avi", "any", "avformat", false, false},
        {"file", "/m/movie.mkv", "any", "any", false, false},
        {"file", "/m/movie.mp4", "any", "any", false, false},
        {"file", "/m/movie.webm", "any", "any", false, false},
        {"file", "/m/song.aac", "any", "any", false, false},
        /* Theora in Ogg named .ogv keeps the stock Ogg demuxer. */
        {"file", "/m/movie.ogv", "any", "any", false, false},
        /* Whole extensions only. */
        {"file", "/m/table.tsv", "any", "any", false, false},
        {"file", "/m/x.tsx", "any", "any", false, false},
        {"file", "/m/a.ts/readme", "any", "any", false, false},
        /* The query of a URL is no part of its path; a local name keeps it. */
        {"http", "h:8080/film.ts?x=1", "any", "avformat", false, false},
        {"https", "h/movie.mkv?sig=a.ts", "any", "any", false, false},
        {"http", "h/movie.mkv#t=a.ts", "any", "any", false, false},
        {"file", "/m/odd?name.ts", "any", "avformat", false, false},
        /* A requested TS demuxer changes hands for M2TS only. */
        {"file", "/m/film.M2TS", "ts", "avformat", true, false},
        {"file", "/m/clip.ts", "ts", "ts", false, false},
        /* HLS stays with the adaptive demuxer. */
        {"http", "h/hls/index.m3u8", "any", "any", false, false},
        /* Subtitle slaves. */
        {"file", "/m/film.ass", "subtitle", "subtitle", false, false},
        /* Raw PCM is refused. */
        {"file", "/m/audio.pcm", "any", "any", false, true},
        {"http", "h/audio.PCM?token=1", "any", "any", false, true},
        {"file", "/m/noext", "any", "any", false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.location) + " " + r.requested);
        vur_demux_choice c = vur_choose_demux(r.access, r.location, r.requested);
        EXPECT_EQ(c.name, r.name);
        EXPECT_EQ(c.m2ts, r.m2ts);
        EXPECT_EQ(c.refuse, r.refuse);
        EXPECT_EQ(c.forced_avformat, std::string(r.name) == "avformat");
    }
}

} // namespace
