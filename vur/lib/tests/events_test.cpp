// Event names and event manager behaviour.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct NameRow {
    int type;
    const char *name;
};

const NameRow kNames[] = {
    {0, "MediaMetaChanged"},
    {6, "MediaSubItemTreeAdded"},
    {7, "Unknown Event"},
    {256, "MediaPlayerMediaChanged"},
    {265, "MediaPlayerEndReached"},
    {285, "MediaPlayerChapterChanged"},
    {286, "Unknown Event"},
    {287, "Unknown Event"},
    {288, "Unknown Event"},
    {289, "Unknown Event"},
    {290, "Unknown Event"},
    {512, "MediaListItemAdded"},
    {1026, "MediaListPlayerStopped"},
    {1281, "MediaDiscovererEnded"},
    {1282, "Unknown Event"},
    {1536, "VlmMediaAdded"},
    {1546, "VlmMediaInstanceStatusError"},
    {1547, "Unknown Event"},
    {1548, "MediaPlayerVideoFirstRender"},
    {1549, "Unknown Event"},
    {-1, "Unknown Event"},
};

TEST(EngineEvents, TypeNames)
{
    for (const NameRow &r : kNames) {
        SCOPED_TRACE(r.type);
        EXPECT_STREQ(libvlc_event_type_name(r.type), r.name);
    }
}

TEST(EngineEvents, RecordKeepsItsStockSize)
{
    EXPECT_EQ(sizeof(libvlc_event_t), 32u);
    EXPECT_EQ(sizeof(libvlc_media_stats_t), 15 * 4u);
    EXPECT_EQ(libvlc_MediaPlayerRecordChanged, 286);
    EXPECT_EQ(libvlc_MediaPlayerResumeError, 290);
    EXPECT_EQ(libvlc_MediaPlayerFormatUnsupported, 1547);
    EXPECT_EQ(libvlc_MediaAttachmentsFound, 7);
    EXPECT_EQ(libvlc_FirstRender, 8);
}

struct Counter {
    libvlc_event_manager_t *em;
    int calls = 0;
};

void detach_self(const libvlc_event_t *ev, void *data)
{
    auto *c = static_cast<Counter *>(data);
    c->calls++;
    libvlc_event_detach(c->em, ev->type, detach_self, data);
}

TEST(EngineEvents, ListenerMayDetachItselfDuringDelivery)
{
    libvlc_instance_t *inst = vurtest::new_instance();
    ASSERT_NE(inst, nullptr);
    libvlc_media_player_t *mp = libvlc_media_player_new(inst);
    ASSERT_NE(mp, nullptr);
    Counter c{libvlc_media_player_event_manager(mp)};
    ASSERT_EQ(libvlc_event_attach(c.em, libvlc_MediaPlayerMediaChanged, detach_self, &c), 0);
    libvlc_media_t *md = libvlc_media_new_path(inst, vurtest::media_path("clip.mp4").c_str());
    libvlc_media_player_set_media(mp, md);
    libvlc_media_player_set_media(mp, md);
    EXPECT_EQ(c.calls, 1);
    libvlc_media_release(md);
    libvlc_media_player_release(mp);
    libvlc_release(inst);
}

} // namespace
