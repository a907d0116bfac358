// The frame-drop detector on recorded picture dates, and the reference test
// of H.264 and HEVC blocks, as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "drop_feedback/drop_detector.h"
#include "drop_feedback/nal_reference.h"

namespace {

using vur_drop::Codec;
using vur_drop::Decision;
using vur_drop::Detector;
using vur_drop::NalClassifier;
using vur_drop::Picture;
using vur_drop::Reason;
using vur_drop::Switch;

// ------------------------------------------------------------- detector

// The dates a display records for `count` pictures of a stream at
// num/base frames per second played at `rate`, without the ones listed as
// missing (dropped before they reached it). Each is shown `late` µs after
// its date.
std::vector<Picture> recorded(unsigned num, unsigned base, float rate, int count, const std::set<int> &missing,
                              int64_t late = 0)
{
    std::vector<Picture> out;
    const double interval = 1e6 * base / num / rate;
    for (int i = 0; i < count; ++i) {
        if (missing.count(i) != 0)
            continue;
        Picture p;
        p.date = 10000000 + static_cast<int64_t>(i * interval + 0.5);
        p.rate = rate;
        p.frame_rate = num;
        p.frame_rate_base = base;
        p.now = p.date + late;
        out.push_back(p);
    }
    return out;
}

std::set<int> range(int from, int to)
{
    std::set<int> s;
    for (int i = from; i < to; ++i)
        s.insert(i);
    return s;
}

struct Transition {
    size_t index; // of the shown picture
    Decision d;
};

std::vector<Transition> run(Detector &det, const std::vector<Picture> &pics)
{
    std::vector<Transition> out;
    for (size_t i = 0; i < pics.size(); ++i) {
        Decision d = det.picture(pics[i]);
        if (d.action != Switch::None)
            out.push_back({i, d});
    }
    return out;
}

struct DetectorCase {
    const char *what;
    unsigned num, base;
    float rate;
    int count;
    std::set<int> missing;
    int64_t late;
    // The expected single switch-on (none when reason is Reason::None).
    Reason reason;
    int on_at_frame; // the picture that switches it on (index among all, missing ones too)
    int dropped;
};

const int64_t kFrame60 = 16667; // rounded dates of a 60 fps stream

int64_t date_of(const DetectorCase &c, int frame)
{
    return 10000000 + static_cast<int64_t>(frame * (1e6 * c.base / c.num / c.rate) + 0.5);
}

TEST(DropDetector, RuleOnRecordedDates)
{
    const DetectorCase cases[] = {
        {"60 fps at normal speed, 11 lost in the first window: on at the next window with 11",
         60, 1, 1.f, 40, range(2, 13), 0, Reason::Count, 13, 11},
        {"60 fps, 10 lost: 10 is not over 60 / 6, stays off", 60, 1, 1.f, 60, range(2, 12), 0, Reason::None, 0,
         0},
        {"60 fps, 10 lost then 1 more in the next window: on at the third window with 11",
         60, 1, 1.f, 60, [] { auto s = range(2, 12); s.insert(20); return s; }(), 0, Reason::Count, 26, 11},
        {"59.94 fps counts as 59: slow content, never on", 60000, 1001, 1.f, 120, range(2, 40), 0, Reason::None, 0,
         0},
        {"30 fps at normal speed: never on, whatever is lost", 30, 1, 1.f, 120, range(1, 100), 0, Reason::None, 0,
         0},
        {"24 fps at 1.5x: fast, limit 6; 7 lost: on", 24, 1, 1.5f, 40, range(1, 8), 0, Reason::Count, 8, 7},
        {"24 fps at 1.5x: 6 lost: off", 24, 1, 1.5f, 40, range(1, 7), 0, Reason::None, 0, 0},
        {"60 fps at 2x: limit 20; 21 lost: on", 60, 1, 2.f, 80, range(3, 24), 0, Reason::Count, 25, 21},
        {"fast content, two lost, pictures 250 ms late: on without waiting for a window",
         60, 1, 1.f, 10, {2, 3}, 250000, Reason::Lateness, 4, 2},
        {"fast content, one lost, pictures 250 ms late: off", 60, 1, 1.f, 10, {2}, 250000, Reason::None, 0, 0},
        {"fast content, two lost, pictures 150 ms late: off", 60, 1, 1.f, 10, {2, 3}, 150000, Reason::None, 0, 0},
        {"a stall of 3 s is 198 drops", 60, 1, 1.f, 260, range(2, 200), 0, Reason::Count, 200, 198},
        {"a jump of 11 s in the dates is no drop", 60, 1, 1.f, 800, range(2, 662), 0, Reason::None, 0, 0},
    };
    for (const DetectorCase &c : cases) {
        SCOPED_TRACE(c.what);
        const auto pics = recorded(c.num, c.base, c.rate, c.count, c.missing, c.late);
        Detector det;
        const auto t = run(det, pics);
        if (c.reason == Reason::None) {
            EXPECT_TRUE(t.empty());
            EXPECT_FALSE(det.on());
            continue;
        }
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].d.action, Switch::TurnOn);
        EXPECT_EQ(t[0].d.reason, c.reason);
        EXPECT_EQ(t[0].d.frame_rate, static_cast<int>(c.num / c.base));
        EXPECT_EQ(t[0].d.rate, c.rate);
        EXPECT_EQ(t[0].d.dropped, c.dropped);
        EXPECT_EQ(pics[t[0].index].date, date_of(c, c.on_at_frame));
        EXPECT_TRUE(det.on()); // stays on while rate and frame rate stay
    }
}

// Once on, only an undated picture, slow content or a new rate turn it off.
TEST(DropDetector, OnlyThreeThingsTurnItOff)
{
    struct Case {
        const char *what;
        Picture next; // after a 60 fps run at 1x that switched on
        bool off;
    };
    auto base = recorded(60, 1, 1.f, 40, range(2, 13));
    Picture last = base.back();
    auto later = [&](float rate, unsigned fps, int64_t date_step) {
        Picture p = last;
        p.date += date_step;
        p.now = p.date;
        p.rate = rate;
        p.frame_rate = fps;
        return p;
    };
    Picture undated = later(1.f, 60, kFrame60);
    undated.date = 0;
    const Case cases[] = {
        {"an undated picture", undated, true},
        {"content no longer fast", later(1.f, 30, kFrame60), true},
        {"a change of rate", later(1.25f, 60, kFrame60), true},
        {"no drops any more, no lateness", later(1.f, 60, kFrame60), false},
        {"a jump of the timeline (seek)", later(1.f, 60, 5000000), false},
        {"a new timeline (dates go back)", later(1.f, 60, -3000000), false},
        {"the same picture shown again", later(1.f, 60, 0), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Detector det;
        ASSERT_EQ(run(det, base).size(), 1u);
        ASSERT_TRUE(det.on());
        Decision d = det.picture(c.next);
        EXPECT_EQ(d.action, c.off ? Switch::TurnOff : Switch::None);
        EXPECT_EQ(det.on(), !c.off);
        // Many more pictures without a single drop change nothing.
        if (!c.off) {
            Picture p = c.next;
            for (int i = 0; i < 100; ++i) {
                p.date += kFrame60;
                p.now = p.date;
                EXPECT_EQ(det.picture(p).action, Switch::None);
            }
            EXPECT_TRUE(det.on());
        }
    }
}

// A seek or a pause change (the timeline counter) makes the next gap a jump,
// not drops; gaps after it count again.
TEST(DropDetector, TimelineChangeExcusesOneGap)
{
    auto pics = recorded(60, 1, 1.f, 100, [] {
        auto s = range(10, 40); // the jump: 30 pictures' time
        for (int i = 60; i < 71; ++i)
            s.insert(i); // 11 real drops afterwards
        return s;
    }());
    for (auto &p : pics)
        p.timeline = p.date >= 10000000 + 40 * kFrame60 - 100 ? 1 : 0;
    // The change is seen first by a picture without a gap before it (shown
    // between the seek and the flush): the excuse waits for the gap.
    std::vector<Picture> seen;
    for (auto &p : pics) {
        if (p.timeline == 1 && seen.back().timeline == 0) {
            Picture early = seen.back();
            early.date += 1000;
            early.now = early.date;
            early.timeline = 1;
            seen.push_back(early);
        }
        seen.push_back(p);
    }
    Detector det;
    auto t = run(det, seen);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].d.dropped, 11);
    // Without the change, the jump counts.
    Detector det2;
    for (auto &p : pics)
        p.timeline = 0;
    t = run(det2, pics);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].d.dropped, 30);
}

// The picture shown again: the output has nothing new. Briefly, that is
// nothing; for longer than 200 ms, the pictures due since count as dropped
// (each once), unless a seek or pause change came first.
TEST(DropDetector, PictureShownAgain)
{
    struct Case {
        const char *what;
        unsigned fps;
        std::vector<int64_t> again_after; // µs after the last new picture's date
        bool timeline_change;             // a pause change before the first
        Switch action;                    // of the last one shown again
        int dropped;
    };
    const Case cases[] = {
        {"60 ms: nothing", 60, {60000}, false, Switch::None, 0},
        {"every 80 ms for 160 ms: nothing", 60, {80000, 160000}, false, Switch::None, 0},
        {"stalled 240 ms at 60 fps: 14 due and dropped, over 10: on", 60, {80000, 160000, 240000}, false,
         Switch::TurnOn, 14},
        {"stalled 240 ms, after a pause change: nothing", 60, {80000, 160000, 240000, 5000000}, true,
         Switch::None, 0},
        {"stalled 2 s at 30 fps: slow content, nothing", 30, {500000, 1000000, 2000000}, false, Switch::None, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Detector det;
        auto pics = recorded(c.fps, 1, 1.f, 2, {});
        ASSERT_TRUE(run(det, pics).empty());
        Decision last;
        for (int64_t after : c.again_after) {
            Picture again = pics.back();
            again.now = again.date + after;
            again.timeline = c.timeline_change ? 1 : 0;
            last = det.picture(again);
        }
        EXPECT_EQ(last.action, c.action);
        if (c.action == Switch::TurnOn) {
            EXPECT_EQ(last.dropped, c.dropped);
        }
    }
}

// Drops counted while the picture was shown again are not counted again by
// the gap before the next new picture.
TEST(DropDetector, StallIsCountedOnce)
{
    Detector det;
    auto pics = recorded(60, 1, 1.f, 16, range(1, 15));
    ASSERT_EQ(pics.size(), 2u); // frames 0 and 15
    EXPECT_EQ(det.picture(pics[0]).action, Switch::None);
    Picture again = pics[0];
    again.now = again.date + 210000; // 12 due, up to 200 ms: no window yet
    EXPECT_EQ(det.picture(again).action, Switch::None);
    EXPECT_EQ(det.late_count(), 12);
    Decision d = det.picture(pics[1]); // 2 more missing before frame 15
    EXPECT_EQ(d.action, Switch::TurnOn);
    EXPECT_EQ(d.reason, Reason::Count);
    EXPECT_EQ(d.dropped, 14);
}

// The count is cumulative: drops spread over many windows add up, a pause
// in the drops does not clear it, and only a rate change does.
TEST(DropDetector, CountAddsUpOverWindowsUntilTheRateChanges)
{
    std::set<int> missing;
    for (int i = 5; i < 400; i += 30)
        missing.insert(i); // one lost every half second: 11th at 305
    Detector det;
    auto t = run(det, recorded(60, 1, 1.f, 400, missing));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].d.dropped, 11);

    // The same drops, but the rate moves from 1.0 to 1.01 half way: the
    // count starts again and stays under the limit.
    auto first = recorded(60, 1, 1.f, 200, missing);
    auto second = recorded(60, 1, 1.01f, 400, missing);
    std::vector<Picture> pics(first.begin(), first.end());
    for (const Picture &p : second)
        if (p.date > first.back().date)
            pics.push_back(p);
    Detector det2;
    EXPECT_TRUE(run(det2, pics).empty());
}

// A reopened output starts off but keeps count and rate: the next window
// switches it on again.
TEST(DropDetector, ReinitTurnsTheOutputsFlagOff)
{
    Detector det;
    auto pics = recorded(60, 1, 1.f, 40, range(2, 13));
    ASSERT_EQ(run(det, pics).size(), 1u);
    det.reinit();
    EXPECT_FALSE(det.on());
    Picture p = pics.back();
    p.date += 250000;
    p.now = p.date;
    Decision d = det.picture(p);
    EXPECT_EQ(d.action, Switch::TurnOn);
    EXPECT_EQ(d.dropped, 11);
}

// ------------------------------------------------------------- NAL units

using Bytes = std::vector<uint8_t>;

// H.264 units (header byte, then the payload bits written out by hand).
const Bytes kSps0 = {0x67, 0x42, 0x00, 0x1e, 0xf4};      // seq_parameter_set_id 0
const Bytes kPps0 = {0x68, 0xce, 0x38, 0x80};            // pps 0 of sps 0
const Bytes kPps1 = {0x68, 0x53, 0x80};                  // pps 1 of sps 0
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00};             // I slice, nal_ref_idc 3
const Bytes kRefP = {0x41, 0xe0, 0x00};                  // P slice, nal_ref_idc 2
const Bytes kNonRefB = {0x01, 0xa8, 0x00};               // B slice, nal_ref_idc 0
const Bytes kNonRefBPps1 = {0x01, 0xa4, 0x00};           // B slice of pps 1, nal_ref_idc 0
const Bytes kNonRefBBadType = {0x01, 0x80, 0x0b, 0x00};  // slice_type over 9: does not parse
const Bytes kSei = {0x06, 0x05, 0x01, 0x00, 0x80};       // decides nothing
const Bytes kShort = {0x01};                             // under 2 bytes: skipped
// A B slice whose first_mb_in_slice (16 leading zero bits) runs through an
// emulation-prevention byte: read as 00 00, the 03 skipped, the header is
// then slice_type 1, pps 0; read with the 03 it would not parse.
const Bytes kNonRefBEscaped = {0x01, 0x00, 0x00, 0x03, 0x80, 0x00, 0x2a};

// HEVC units: two-byte header, type in bits 1..6 of the first byte.
Bytes hevc(unsigned type) { return {static_cast<uint8_t>(type << 1), 0x01, 0xaf, 0x00}; }

Bytes avcc(int length_size, const std::vector<Bytes> &sps, const std::vector<Bytes> &pps)
{
    Bytes b = {1, 0x42, 0x00, 0x1e, static_cast<uint8_t>(0xfc | (length_size - 1)),
               static_cast<uint8_t>(0xe0 | sps.size())};
    for (const Bytes &u : sps) {
        b.push_back(static_cast<uint8_t>(u.size() >> 8));
        b.push_back(static_cast<uint8_t>(u.size()));
        b.insert(b.end(), u.begin(), u.end());
    }
    b.push_back(static_cast<uint8_t>(pps.size()));
    for (const Bytes &u : pps) {
        b.push_back(static_cast<uint8_t>(u.size() >> 8));
        b.push_back(static_cast<uint8_t>(u.size()));
        b.insert(b.end(), u.begin(), u.end());
    }
    return b;
}

Bytes hvcc(int length_size)
{
    Bytes b(23, 0);
    b[0] = 1;
    b[21] = static_cast<uint8_t>(0xfc | (length_size - 1));
    return b;
}

// A block: each unit after a big-endian length of `size` bytes.
Bytes block(int size, const std::vector<Bytes> &units)
{
    Bytes b;
    for (const Bytes &u : units) {
        for (int i = size - 1; i >= 0; --i)
            b.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
        b.insert(b.end(), u.begin(), u.end());
    }
    return b;
}

struct NalCase {
    const char *what;
    Codec codec;
    Bytes extradata;
    int length_size; // of the blocks
    std::vector<Bytes> units;
    bool reference;
};

TEST(NalClassifier, ReferenceTable)
{
    const Bytes avc1 = avcc(1, {kSps0}, {kPps0}), avc2 = avcc(2, {kSps0}, {kPps0}),
                avc4 = avcc(4, {kSps0}, {kPps0}), avc3 = avcc(3, {kSps0}, {kPps0});
    const Bytes avc4_no_pps = avcc(4, {kSps0}, {});
    const Bytes annexb = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0xf4};
    const NalCase cases[] = {
        {"H.264, 4-byte lengths: non-reference B slice", Codec::H264, avc4, 4, {kNonRefB}, false},
        {"H.264, 2-byte lengths: non-reference B slice", Codec::H264, avc2, 2, {kNonRefB}, false},
        {"H.264, 1-byte lengths: non-reference B slice", Codec::H264, avc1, 1, {kNonRefB}, false},
        {"H.264, 3-byte lengths: every block is a reference", Codec::H264, avc3, 3, {kNonRefB}, true},
        {"H.264 IDR", Codec::H264, avc4, 4, {kSei, kIdr}, true},
        {"H.264 reference P slice", Codec::H264, avc4, 4, {kRefP}, true},
        {"H.264 SEI then non-reference slice", Codec::H264, avc4, 4, {kSei, kNonRefB}, false},
        {"H.264 non-reference slice then SEI: the SEI decides nothing", Codec::H264, avc4, 4, {kNonRefB, kSei},
         false},
        {"H.264 last deciding slice wins (reference)", Codec::H264, avc4, 4, {kNonRefB, kRefP}, true},
        {"H.264 last deciding slice wins (non-reference)", Codec::H264, avc4, 4, {kRefP, kNonRefB}, false},
        {"H.264 slice of an unknown PPS does not parse: kept", Codec::H264, avc4, 4, {kNonRefBPps1}, true},
        {"H.264 no PPS known at all: kept", Codec::H264, avc4_no_pps, 4, {kNonRefB}, true},
        {"H.264 PPS carried in the block is learnt", Codec::H264, avc4, 4, {kPps1, kNonRefBPps1}, false},
        {"H.264 slice_type out of range does not parse: kept", Codec::H264, avc4, 4, {kNonRefBBadType}, true},
        {"H.264 emulation-prevention bytes are skipped", Codec::H264, avc4, 4, {kNonRefBEscaped}, false},
        {"H.264 units under 2 bytes are skipped", Codec::H264, avc4, 4, {kNonRefB, kShort}, false},
        {"H.264 without extradata: every block is a reference", Codec::H264, {}, 4, {kNonRefB}, true},
        {"H.264 with Annex B extradata: every block is a reference", Codec::H264, annexb, 4, {kNonRefB}, true},
        {"HEVC TRAIL_N", Codec::HEVC, hvcc(4), 4, {hevc(0)}, false},
        {"HEVC TRAIL_R", Codec::HEVC, hvcc(4), 4, {hevc(1)}, true},
        {"HEVC TRAIL_N, 2-byte lengths", Codec::HEVC, hvcc(2), 2, {hevc(0)}, false},
        {"HEVC TRAIL_N, 1-byte lengths", Codec::HEVC, hvcc(1), 1, {hevc(0)}, false},
        {"HEVC TRAIL_N, 3-byte lengths: kept", Codec::HEVC, hvcc(3), 3, {hevc(0)}, true},
        {"HEVC RASL_N is not TRAIL_N: kept", Codec::HEVC, hvcc(4), 4, {hevc(8)}, true},
        {"HEVC TRAIL_N then a suffix SEI: every unit decides, kept", Codec::HEVC, hvcc(4), 4, {hevc(0), hevc(40)},
         true},
        {"HEVC prefix SEI then TRAIL_N", Codec::HEVC, hvcc(4), 4, {hevc(39), hevc(0)}, false},
        {"HEVC without extradata: every block is a reference", Codec::HEVC, {}, 4, {hevc(0)}, true},
        {"HEVC extradata too short for hvcC: kept", Codec::HEVC, Bytes(20, 1), 4, {hevc(0)}, true},
        {"an empty block", Codec::H264, avc4, 4, {}, true},
    };
    for (const NalCase &c : cases) {
        SCOPED_TRACE(c.what);
        NalClassifier nc(c.codec, c.extradata.empty() ? nullptr : c.extradata.data(), c.extradata.size());
        const Bytes b = block(c.length_size, c.units);
        EXPECT_EQ(nc.is_reference(b.data(), b.size()), c.reference);
    }
}

// The walk stops at a unit that runs past the end: what came before decides.
TEST(NalClassifier, TruncatedBlocks)
{
    const Bytes avc4 = avcc(4, {kSps0}, {kPps0});
    NalClassifier nc(Codec::H264, avc4.data(), avc4.size());
    Bytes b = block(4, {kNonRefB, kRefP});
    for (size_t cut = 0; cut <= b.size(); ++cut) {
        SCOPED_TRACE(cut);
        // Up to the end of the first unit nothing decides; after it the
        // non-reference slice decides until the second is whole.
        const bool want = cut < 4 + kNonRefB.size() || cut == b.size();
        EXPECT_EQ(nc.is_reference(b.data(), cut), want);
    }
    NalClassifier hv(Codec::HEVC, hvcc(4).data(), 23);
    const Bytes huge = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    EXPECT_TRUE(hv.is_reference(huge.data(), huge.size()));
}

} // namespace
