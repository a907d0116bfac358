// Connect contexts and their dictionary: replacement, the cache, failed
// starts, reset of the local peer id, a full pool, and destruction from
// inside every kind of the session's own callbacks.
#include "session_test_util.h"
#include "tp_settings.h"

namespace {

using stest::hooks;

// Contexts end in two steps in these tests. A destroy or a replacement marks the context dead,
// takes it out of the dictionary and parks it in the graveyard; coctx_reap then frees it together
// with its managers and their peer id references. Checks on an old pointer therefore come before
// the reap, and checks on pool counts and live fakes come after it.
class coctx : public stest::fixture {};

TEST_F(coctx, SecondConnectReplacesAndKeepsOneReferencePerHolder) {
  hooks h1, h2;
  ASSERT_EQ(0, stest::connect("P", &h1));
  ASSERT_EQ(0, stest::map("P", 0, "10.0.0.5", 80));
  // Kept to compare with the replacement and to read its dead flag; the pointer must not be
  // followed after coctx_reap.
  coctx_t *first = ctx("P");
  EXPECT_EQ(3, pool_count("P"));  // context, tunnel manager, service manager
  ASSERT_EQ(0, stest::connect("P", &h2));
  EXPECT_NE(std::string::npos, log().find("remote_peerid:P conn be existed, will destroy"));
  EXPECT_EQ(1, pctx_sets_peers_cnt());
  EXPECT_NE(first, ctx("P"));
  EXPECT_TRUE(first->dead);
  coctx_reap();
  EXPECT_EQ(0, coctx_graveyard_count());
  EXPECT_EQ(2, pool_count("P"));  // the new context and its manager
  EXPECT_EQ(1u, tmfake::g.live.size());
  // A second connect does not carry the mapping over, so no service manager holds a third
  // reference; reconnect differs here.
  EXPECT_TRUE(svmfake::g.live.empty());
}

TEST_F(coctx, GetNeverReturnsADestroyedContext) {
  hooks h;
  ASSERT_EQ(0, stest::connect("P", &h));
  ASSERT_EQ(0, stest::connect("Q", &h));
  ASSERT_NE(nullptr, ctx("P"));  // now in the cache
  EXPECT_EQ(0, stest::destroy("P"));
  // The lookup above put P in the cache, so this one would still find it if destroy cleared the
  // dictionary entry alone.
  EXPECT_EQ(nullptr, ctx("P"));
  EXPECT_EQ(1, coctx_graveyard_count());
  EXPECT_EQ(0, stest::destroy("P"));  // none: still 0
  EXPECT_EQ(0, stest::destroy("never-seen"));
  ASSERT_NE(nullptr, ctx("Q"));
  EXPECT_EQ(0, stest::destroy("Q"));
  EXPECT_EQ(nullptr, ctx("Q"));
  coctx_reap();
  EXPECT_EQ(0, pool_count("P"));
  EXPECT_TRUE(tmfake::g.live.empty());
}

TEST_F(coctx, FailedStartsLeaveNothing) {
  struct row {
    const char *what;
    std::function<void()> arrange;
    int code;
  } rows[] = {
      {"tm_create_new", [] { tmfake::g.fail_create = true; }, 2003},
      {"tm_client_set_auth_info", [] { tmfake::g.auth_ret = 2013; }, 2013},
      {"tm_client_start_all", [] { tmfake::g.start_ret = 2020; }, 2020},
      {"bad GCM sizes", [] {}, 2013},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The fake keeps its failure settings, so without this reset the failure arranged by one row
    // would also hit the next.
    tmfake::reset();
    r.arrange();
    hooks h;
    stest::aes a;
    // The fault of this row lies in the argument of connect and not in the fake, which is why its
    // arrange step is empty.
    if (std::string(r.what) == "bad GCM sizes") a.tag = 8;
    EXPECT_EQ(r.code, stest::connect("P", &h, a));
    EXPECT_EQ(0, pctx_sets_peers_cnt());
    EXPECT_EQ(nullptr, ctx("P"));
    coctx_reap();
    EXPECT_TRUE(tmfake::g.live.empty());
    EXPECT_EQ(0, pool_count("P"));
  }
}

TEST_F(coctx, FullPoolRefusesWithoutANullKey) {
  hooks h;
  // Each name takes a pool entry of its own. The hyphen in "p-129" keeps it apart from all of
  // these names, whatever the pool size is.
  for (int i = 0; i < QVP_PID_POOL_SIZE; ++i) ASSERT_EQ(0, stest::connect(("p" + std::to_string(i)).c_str(), &h));
  EXPECT_EQ(2003, stest::connect("p-129", &h));
  EXPECT_EQ(QVP_PID_POOL_SIZE, pctx_sets_peers_cnt());
  EXPECT_EQ(nullptr, ctx("p-129"));
  // After one destroy and the next pass, a new peer fits.
  EXPECT_EQ(0, stest::destroy("p17"));
  coctx_reap();
  EXPECT_EQ(0, stest::connect("p-129", &h));
  EXPECT_EQ(QVP_PID_POOL_SIZE, pctx_sets_peers_cnt());
}

TEST_F(coctx, ResetOfTheLocalPeerIdFreesEverySession) {
  ASSERT_EQ(0, tp_settings_init());
  tp_settings_pop(QVS_KEY_LOCAL_NAME);
  ASSERT_EQ(0, tp_settings_set(QVS_KEY_LOCAL_NAME, "A"));
  hooks h;
  for (const char *p : {"s1", "s2", "s3"}) ASSERT_EQ(0, stest::connect(p, &h));
  // One of the three sessions gets a mapping, so the reset has to free a session with a service
  // manager as well as sessions without one.
  ASSERT_EQ(0, stest::map("s2", 0, "10.0.0.5", 80));
  qvtp_peer_rec_t r{"B", {}};
  EXPECT_EQ(0, stest::call(qvtp_reset_local_peerid, r));
  EXPECT_EQ(0, pctx_sets_peers_cnt());
  EXPECT_NE(std::string::npos, log().find("reset local_peerid A to B"));
  EXPECT_STREQ("B", tp_settings_get(QVS_KEY_LOCAL_NAME, ""));
  EXPECT_STREQ("B", g_local_peerid);
  // One restart for the whole reset, not one per freed session.
  EXPECT_EQ(1, fakes::g.ts_restart.load());
  coctx_reap();
  EXPECT_TRUE(tmfake::g.live.empty());
  EXPECT_TRUE(svmfake::g.live.empty());
  tp_settings_uninit();
}

// ---- destruction from inside the session's own callbacks ----

enum class action { destroy, connect_again, reconnect, refresh };
// The first two are fired directly on the caller's fake manager; the third needs real messages on
// their way to the caller.
enum class trigger { lost_in_health_round, conned, recv_in_delivery };

const char *name(action a) {
  switch (a) {
    case action::destroy: return "qvp_destroy";
    case action::connect_again: return "second connect";
    case action::reconnect: return "qvc_reconnect";
    case action::refresh: return "qvc_refresh";
  }
  // Reached just for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new action is left out.
  return "";
}
const char *name(trigger t) {
  switch (t) {
    case trigger::lost_in_health_round: return "lost callback in a health round";
    case trigger::conned: return "connected callback";
    case trigger::recv_in_delivery: return "recv_cb during a delivery";
  }
  return "";
}

TEST_F(coctx, EveryCallFromInsideEveryCallback) {
  for (action a : {action::destroy, action::connect_again, action::reconnect, action::refresh}) {
    for (trigger t : {trigger::lost_in_health_round, trigger::conned, trigger::recv_in_delivery}) {
      SCOPED_TRACE(std::string(name(a)) + " from the " + name(t));
      // The twelve combinations share one fixture, so each rebuilds the state. The contexts go
      // first, while the fake managers they refer to still exist; then the fakes and the pool are
      // cleared and the dictionary starts again.
      pctx_sets_uninit();
      tmfake::reset();
      svmfake::reset();
      qvp_pid_pool_reset();
      ASSERT_EQ(0, pctx_sets_init());
      stest::pair p;
      p.up();
      ASSERT_EQ(0, stest::map("peer-b", 0, "10.0.0.5", 80));
      coctx_t *old = ctx("peer-b");
      // The new session gets hooks of its own, so its callbacks cannot raise the counters of
      // p.caller_h that are compared below.
      hooks fresh;
      // Starts at -1 so that a 0 at the end proves the call was made and succeeded.
      int ret = -1;
      auto act = [&] {
        switch (a) {
          case action::destroy: ret = stest::destroy("peer-b"); break;
          case action::connect_again: ret = stest::connect("peer-b", &fresh); break;
          case action::reconnect: ret = stest::reconnect("peer-b", &fresh); break;
          case action::refresh: ret = stest::refresh("peer-b"); break;
        }
      };
      bool acted = false;
      auto once = [&] {
        // The flag is set before the call: the action may run the same callback again from inside,
        // and would then recurse. It also keeps the later messages of a delivery from acting a
        // second time.
        if (!acted) acted = true, act();
      };
      // All three callbacks are armed, and the first one to arrive performs the action; the switch
      // below decides which event is provoked.
      p.caller_h.lost = [&](int) { once(); };
      p.caller_h.conned = [&](int) { once(); };
      p.caller_h.recv = [&](const void *, int) { once(); };
      switch (t) {
        case trigger::lost_in_health_round: tmfake::health_round(p.caller, TUNNEL_LAN); break;
        case trigger::conned: tmfake::fire_conned(p.caller, TUNNEL_LAN); break;
        case trigger::recv_in_delivery: {
          // Several messages in flight: the first recv_cb acts, the rest are
          // delivered into what follows.
          for (int i = 0; i < 3; ++i) ASSERT_EQ(0, stest::send("peer-a", "hello", 5));
          ASSERT_TRUE(stest::pair::run_until([&] { return acted; }, 2000));
          break;
        }
      }
      ASSERT_TRUE(acted);
      EXPECT_EQ(0, ret);
      // Refresh keeps working on the same context, while the other three actions retire it. The
      // old pointer can still be read here because nothing has been reaped yet.
      bool replaced = a != action::refresh;
      EXPECT_EQ(replaced, (bool)old->dead);
      // A snapshot instead of fixed numbers, since the callbacks seen so far depend on the trigger
      // and the action. What counts is that none is added once the context is dead.
      int lost = p.caller_h.lost_n, conned = p.caller_h.conned_n, recvd = p.caller_h.recv_n;
      if (replaced) {
        // The old manager keeps running until the next pass: no user callback.
        tmfake::fire_conned(p.caller, TUNNEL_LAN);
        tmfake::health_round(p.caller, TUNNEL_LAN);
        for (int i = 0; i < 50; ++i) tmfake::pump(1);
        EXPECT_EQ(lost, p.caller_h.lost_n);
        EXPECT_EQ(conned, p.caller_h.conned_n);
        EXPECT_EQ(recvd, p.caller_h.recv_n);
      }
      coctx_reap();
      EXPECT_EQ(0, coctx_graveyard_count());
      // Destroy is the one action that leaves no session; after a refresh the context found is
      // still the old one.
      bool has_session = a == action::connect_again || a == action::reconnect || a == action::refresh;
      EXPECT_EQ(has_session, ctx("peer-b") != nullptr);
      if (a == action::reconnect) {
        EXPECT_NE(nullptr, svmfake::of("peer-b")) << "the mapping was carried";
      }
    }
  }
}

// The daemon's lost-session policy: refresh on 781, destroy on 666.
TEST_F(coctx, LostSessionPolicy) {
  for (int err : {781, 666}) {
    SCOPED_TRACE(err);
    // Without this the refresh recorded in the 781 pass would be counted again in the 666 pass,
    // which expects 0.
    tmfake::g.calls.clear();
    stest::pair p;
    p.up();
    p.caller->errcode = err;
    p.caller_h.lost = [&](int) {
      // The error code is read through the public query from inside the callback, so the session
      // must still be found there, and the refresh or destroy then runs on the same stack.
      qvp_peer_info_t info{};
      qvtp_conninfo_rec_t q{"peer-b", &info, {}};
      ASSERT_EQ(0, stest::call(qvtp_query_conninfo, q));
      if (info.errcode == 781) {
        EXPECT_EQ(0, stest::refresh("peer-b"));
      } else if (info.errcode == 666) {
        EXPECT_EQ(0, stest::destroy("peer-b"));
      }
    };
    tmfake::health_round(p.caller, TUNNEL_LAN);
    for (int i = 0; i < 20; ++i) tmfake::pump(1);
    coctx_reap();
    EXPECT_EQ(err == 781, ctx("peer-b") != nullptr);
    EXPECT_EQ(err == 781 ? 1 : 0, tmfake::count("refresh peer-b"));
    // After the 666 pass peer-b is already gone, which is fine because destroying an unknown peer
    // returns 0. Both names have to be free before the next pair comes up.
    stest::destroy("peer-b");
    stest::destroy("peer-a");
    coctx_reap();
  }
}

}  // namespace
