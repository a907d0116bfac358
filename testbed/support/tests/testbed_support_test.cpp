// The server process of the test harness, run on /bin/sh scripts: the ready
// line, a server that ends or never gets ready, the environment and the
// files it is given, and what the end of the scope leaves behind.
#include "testbed_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tb = tolvan::testbed;

namespace {

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/tbsupport-" + std::to_string(getpid()) + "-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  tb::ProcessSpec sh(const std::string &script) const {
    return {.argv = {"/bin/sh", "-c", script}, .out_path = path("out.log")};
  }

  std::string dir_;
};

TEST_F(ServerProcessTest, ReadyLineThenStopBySigterm) {
  tb::ServerProcess srv;
  ASSERT_TRUE(srv.start(sh("echo starting; echo 'srv: ready'; exec sleep 60")));
  ASSERT_TRUE(srv.wait_ready("srv: ready", 30000)) << srv.log();
  EXPECT_TRUE(srv.running());
  EXPECT_EQ(srv.stop(), 128 + SIGTERM);
  EXPECT_FALSE(srv.running());
  EXPECT_EQ(srv.status(), 128 + SIGTERM);
  EXPECT_EQ(srv.log(), "starting\nsrv: ready\n");
}

// A line is taken once its newline is written, and whole.
TEST_F(ServerProcessTest, WaitLineTakesTheWholeLine) {
  tb::ServerProcess srv;
  ASSERT_TRUE(srv.start(sh("echo first; printf 'listening on 127.0.0.1:4'; sleep 0.2; echo 2; exec sleep 60")));
  EXPECT_EQ(srv.wait_line("listening on", 30000), "listening on 127.0.0.1:42");
  EXPECT_EQ(srv.wait_line("first", 30000), "first");

  tb::ServerProcess ends;
  ASSERT_TRUE(ends.start(sh("printf 'listening on 127.0.0.1:4'; exit 1")));
  EXPECT_EQ(ends.wait_line("listening on", 30000), "");
  EXPECT_EQ(ends.status(), 1);
}

// wait_ready's false has two causes; the status tells them apart.
TEST_F(ServerProcessTest, NotReadyWhenItEndsOrTheBoundPasses) {
  struct Case {
    const char *what;
    const char *script;
    int ms;
    int status_after;  // the exit status right after wait_ready; -1: still running
  } cases[] = {
      {"ends first", "echo 'bad config' >&2; exit 3", 30000, 3},
      {"never ready", "echo waiting; exec sleep 60", 200, -1},
      {"ready text in a later line only", "echo 'srv: rea'; echo dy; exit 0", 30000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tb::ServerProcess srv;
    tb::ProcessSpec spec = sh(c.script);
    spec.err_path = spec.out_path;
    ASSERT_TRUE(srv.start(spec));
    EXPECT_FALSE(srv.wait_ready("srv: ready", c.ms));
    if (c.status_after >= 0) {
      EXPECT_EQ(srv.wait_exit(30000), c.status_after);
    } else {
      EXPECT_TRUE(srv.running());
    }
  }
}

TEST_F(ServerProcessTest, EnvironmentFolderAndStreams) {
  setenv("TB_SUPPORT_KEPT", "kept", 1);
  setenv("TB_SUPPORT_OVER", "old", 1);
  tb::ServerProcess srv;
  tb::ProcessSpec spec = sh("echo \"$TB_SUPPORT_KEPT $TB_SUPPORT_OVER $TB_SUPPORT_NEW $(pwd)\"; echo oops >&2");
  spec.env = {"TB_SUPPORT_OVER=new", "TB_SUPPORT_NEW=added"};
  spec.cwd = dir_;
  spec.err_path = path("err.log");
  ASSERT_TRUE(srv.start(spec));
  EXPECT_EQ(srv.wait_exit(30000), 0);
  EXPECT_EQ(srv.log(), "kept new added " + dir_ + "\n");
  EXPECT_EQ(tb::slurp(path("err.log")), "oops\n");
  // The test's own environment is left as it was.
  EXPECT_STREQ(getenv("TB_SUPPORT_OVER"), "old");
}

TEST_F(ServerProcessTest, FailuresToStart) {
  tb::ServerProcess missing;
  ASSERT_TRUE(missing.start({.argv = {path("no-such-program")}}));
  EXPECT_EQ(missing.wait_exit(30000), 127);

  tb::ServerProcess by_name;
  ASSERT_TRUE(by_name.start({.argv = {"tb-support-no-such-program"}}));
  EXPECT_EQ(by_name.wait_exit(30000), 127);

  tb::ServerProcess no_log;
  EXPECT_FALSE(no_log.start({.argv = {"/bin/true"}, .out_path = path("no/such/folder/log")}));
  EXPECT_NE(no_log.error().find("cannot open"), std::string::npos) << no_log.error();

  tb::ServerProcess no_ns;
  EXPECT_FALSE(no_ns.start({.argv = {"/bin/true"}, .netns = "tb-support-no-such-ns"}));
  EXPECT_FALSE(no_ns.error().empty());
}

// The end of the scope kills a server still running and keeps its log.
TEST_F(ServerProcessTest, ScopeEndKillsAndKeepsTheLog) {
  pid_t pid;
  {
    tb::ServerProcess srv;
    ASSERT_TRUE(srv.start(sh("echo 'srv: ready'; exec sleep 60")));
    ASSERT_TRUE(srv.wait_ready("srv: ready", 30000));
    pid = srv.pid();
  }
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(tb::slurp(path("out.log")), "srv: ready\n");
}

TEST(Helpers, SlurpAndWaitUntil) {
  EXPECT_EQ(tb::slurp("/nonexistent/file"), "");
  int asked = 0;
  EXPECT_TRUE(tb::wait_until(30000, [&] { return ++asked == 3; }, 1));
  EXPECT_EQ(asked, 3);
  asked = 0;
  EXPECT_FALSE(tb::wait_until(0, [&] { return ++asked < 0; }));
  EXPECT_EQ(asked, 1);
  const long long a = tb::mono_ms(), b = tb::mono_ms();
  EXPECT_LE(a, b);
}

}  // namespace
