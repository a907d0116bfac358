// NAT information detector with fakes of the three detections: the schedule
// of its timer, what each detection is started with, which results count,
// and the life of the port-type probe handle.
#include <string.h>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "fake_seams.h"
#include "natinfo.h"
#include "tp_settings.h"
#include "tpconn.h"

namespace {

using fakes::g;

// The transport library runs in this process with the counting NPTT row.
class NatinfoEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    fakes::register_nptt_row();
    tp_init_params_t p{"natinfo-test", "127.0.0.1", 3478, nullptr};
    ASSERT_EQ(0, tp_init(&p));
  }
  void TearDown() override {
    natinfo_stop();
    tp_uninit();
  }
};
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new NatinfoEnv);

class NatInfoDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::reset();
    natinfo_reset_values();
    natinfo_probe_destroy();
    g.nptt_destroys = 0;
    free(tp_settings_pop("_qvs_key_host_STUN"));
    free(tp_settings_pop("_qvs_key_port_STUN"));
  }
  void TearDown() override { natinfo_probe_destroy(); }

 public:
  void fire() { on_nat_info_detector_timer(nullptr, nullptr); }
  void punch(tphnd_t *h, int port_type) { g.nptt.punch_cb(h, nullptr, port_type, 1, g.nptt.user_data); }
  void conn_event(tphnd_t *h, int event) { g.nptt.conn_cb(h, event, TPHND_STATE_FAILED, g.nptt.user_data); }
};

TEST_F(NatInfoDetector, TimerFiresAfterFiveMinutesThenEveryTwoHours) {
  ct_update_curtime();
  core_test::use_fake_clock((g_cur_rel_time_ms.load() / 1000 + 100000) * 1000);
  tp_update(0);  // the loop takes the fake time
  tp_settings_set("_qvs_key_host_STUN", "127.0.0.1");
  g.natype_ret = g.nptt_ret = g.upnp_ret = -1;  // every start fails: the timer still re-arms
  ASSERT_EQ(0, start_nat_info_detector());
  ASSERT_NE(nullptr, p_natinfo_zio);
  EXPECT_EQ(-1, g_local_natype.load());
  EXPECT_EQ(-1, g_local_nptype.load());
  EXPECT_EQ(-1, g_local_upnp.load());
  struct step {
    uint64_t advance_ms;
    int firings;
  };
  const step steps[] = {{299999, 0}, {1, 1}, {7199999, 1}, {1, 2}, {7200000, 3}};
  for (const step &s : steps) {
    core_test::advance(s.advance_ms);
    tp_update(0);
    EXPECT_EQ(s.firings, g.natype_starts.load()) << s.advance_ms;
    EXPECT_EQ(s.firings, g.nptt_starts.load()) << s.advance_ms;
    EXPECT_EQ(s.firings, g.upnp_starts.load()) << s.advance_ms;
  }
  EXPECT_EQ(-1, g_local_natype.load());
  // A second start re-arms the one timer for the first delay.
  tphnd_t *timer = p_natinfo_zio;
  ASSERT_EQ(0, start_nat_info_detector());
  EXPECT_EQ(timer, p_natinfo_zio);
  core_test::advance(300000);
  tp_update(0);
  EXPECT_EQ(4, g.upnp_starts.load());
  natinfo_stop();
  EXPECT_EQ(nullptr, p_natinfo_zio);
  ct_set_clock_source(nullptr, nullptr);
}

TEST_F(NatInfoDetector, NatTypeDetectionUsesTheStunSettings) {
  fire();
  EXPECT_EQ(0, g.natype_starts.load());  // no STUN host: skipped
  EXPECT_EQ(1, g.nptt_starts.load());
  EXPECT_EQ(1, g.upnp_starts.load());
  tp_settings_set("_qvs_key_host_STUN", "10.1.1.1");
  fire();
  EXPECT_EQ("10.1.1.1", g.natype_host);
  EXPECT_EQ(3478, g.natype_port);
  tp_settings_set_int32("_qvs_key_port_STUN", 3479);
  fire();
  EXPECT_EQ(3479, g.natype_port);
  EXPECT_STREQ("fakepeerid", g.nptt.name);
  EXPECT_EQ(1, g.nptt.role);
}

TEST_F(NatInfoDetector, OnlyMeaningfulResultsAreKept) {
  tp_settings_set("_qvs_key_host_STUN", "10.1.1.1");
  fire();
  struct row {
    int value;
    int32_t natype_after;
  };
  const row natypes[] = {{3, 3}, {7, 3}, {-1, 3}, {0, 0}, {6, 6}};
  for (const row &r : natypes) {
    g.natype_cb(r.value, nullptr, nullptr, nullptr);
    EXPECT_EQ(r.natype_after, g_local_natype.load()) << r.value;
  }
  const row nptypes[] = {{0, -1}, {2, 2}, {4, 2}, {0, 2}, {1, 1}, {3, 3}};
  for (const row &r : nptypes) {
    fire();
    punch(p_nptype_hnd, r.value);
    EXPECT_EQ(r.natype_after, g_local_nptype.load()) << r.value;
  }
  const row upnp[] = {{1, 0}, {0, 1}, {6, 1}, {-1, 1}, {5, 0}};
  for (const row &r : upnp) {
    g.upnp_cb(1, r.value, nullptr, nullptr);
    EXPECT_EQ(r.natype_after, g_local_upnp.load()) << r.value;
  }
  // A detection that cannot start leaves the value as it was.
  g.natype_ret = g.nptt_ret = g.upnp_ret = -1;
  fire();
  EXPECT_EQ(6, g_local_natype.load());
  EXPECT_EQ(3, g_local_nptype.load());
  EXPECT_EQ(0, g_local_upnp.load());
}

TEST_F(NatInfoDetector, TheProbeHandleIsDestroyedExactlyOnceOnEachPath) {
  struct path {
    const char *what;
    void (*run)(NatInfoDetector &t, tphnd_t *h);
  };
  const path paths[] = {
      {"punch success", [](NatInfoDetector &t, tphnd_t *h) { t.punch(h, 2); }},
      {"punch failure", [](NatInfoDetector &t, tphnd_t *h) { t.punch(h, 0); }},
      {"connection event first", [](NatInfoDetector &t, tphnd_t *h) { t.conn_event(h, TPHND_EVT_ERROR); }},
      {"new firing while it runs", [](NatInfoDetector &t, tphnd_t *) { t.fire(); }},
  };
  for (const path &p : paths) {
    g.nptt_destroys = 0;
    fire();
    tphnd_t *h = p_nptype_hnd;
    ASSERT_NE(nullptr, h) << p.what;
    p.run(*this, h);
    EXPECT_EQ(1, g.nptt_destroys.load()) << p.what;
    natinfo_probe_destroy();  // the new firing's probe
  }

  // A connection event after the punch callback, in the same callback
  // bracket of the handle, reaches nothing.
  g.nptt_destroys = 0;
  fire();
  tphnd_t *h = p_nptype_hnd;
  tpconn_guard_enter(h);
  punch(h, 1);
  conn_event(h, TPHND_EVT_ERROR);
  EXPECT_EQ(0, tpconn_guard_leave(h));
  EXPECT_EQ(1, g.nptt_destroys.load());
  EXPECT_EQ(nullptr, p_nptype_hnd);
}

}  // namespace
