// The peer-id pool: sharing, filling, reuse order, the wrapped release
// counter, the cut to 63 characters and foreign pointers.
#include <string>

#include "session_test_util.h"

namespace {

std::string id(int i) { return "peer-" + std::to_string(i); }

class pidpool : public stest::fixture {};

TEST_F(pidpool, SharingFillingAndReuse) {
  // One id three times: one entry, count 3.
  char *a = qvp_pid_ref("nas-1");
  EXPECT_EQ(a, qvp_pid_ref("nas-1"));
  EXPECT_EQ(a, qvp_pid_ref("nas-1"));
  EXPECT_EQ(3, g_pids[0].ref_count);
  EXPECT_EQ(0, g_pids[1].pid[0]);
  qvp_pid_pool_reset();

  // 128 distinct ids fill the pool; the 129th has none.
  std::vector<char *> refs;
  for (int i = 0; i < QVP_PID_POOL_SIZE; ++i) {
    refs.push_back(qvp_pid_ref(id(i).c_str()));
    ASSERT_NE(nullptr, refs.back()) << i;
  }
  size_t mark = stest::log_mark();
  EXPECT_EQ(nullptr, qvp_pid_ref("one-too-many"));
  EXPECT_NE(std::string::npos, stest::log_since(mark).find("fatal error, peerid pool is full"));

  // Released #5 then #9: the next new id takes #5's entry, the one after #9's.
  qvp_pid_unref(refs[5]);
  qvp_pid_unref(refs[9]);
  EXPECT_EQ(refs[5], qvp_pid_ref("new-a"));
  EXPECT_STREQ("new-a", refs[5]);
  EXPECT_EQ(refs[9], qvp_pid_ref("new-b"));
  EXPECT_EQ(nullptr, qvp_pid_ref("new-c"));
}

TEST_F(pidpool, WrappedReleaseCounterStillFindsAFreeEntry) {
  std::vector<char *> refs;
  for (int i = 0; i < QVP_PID_POOL_SIZE; ++i) refs.push_back(qvp_pid_ref(id(i).c_str()));
  // 40,000 releases and references of one entry wrap the 16-bit counter.
  for (int n = 0; n < 40000; ++n) {
    qvp_pid_unref(refs[3]);
    ASSERT_EQ(refs[3], qvp_pid_ref(id(3).c_str()));
  }
  EXPECT_LT(g_pid_releases, 40000 - 65536 + 1);  // wrapped
  qvp_pid_unref(refs[70]);
  qvp_pid_unref(refs[3]);
  // Both are free; #70 was released first and is taken first.
  EXPECT_EQ(refs[70], qvp_pid_ref("after-wrap-1"));
  EXPECT_EQ(refs[3], qvp_pid_ref("after-wrap-2"));
}

TEST_F(pidpool, CutAndForeignPointers) {
  std::string longid(70, 'x');
  char *p = qvp_pid_ref(longid.c_str());
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(63u, strlen(p));
  // The same first 63 characters share the entry.
  EXPECT_EQ(p, qvp_pid_ref(std::string(63, 'x').c_str()));
  EXPECT_EQ(nullptr, qvp_pid_ref(nullptr));

  char outside[64] = "peer-0";
  qvp_pid_unref(outside);
  qvp_pid_unref(p + 1);  // inside an entry but not its start
  qvp_pid_unref(nullptr);
  EXPECT_EQ(2, g_pids[0].ref_count);
  EXPECT_EQ(0, g_pid_releases);
  // Never below 0.
  qvp_pid_unref(p), qvp_pid_unref(p), qvp_pid_unref(p);
  EXPECT_EQ(0, g_pids[0].ref_count);
}

}  // namespace
