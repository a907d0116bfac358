// File logger: levels, line layout, cut, rotation, file mode, standard output,
// open rules, and many threads writing while the file rotates.
#include "logger.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ct_clock.h"
#include "tp_log.h"
#include "testbed_support.h"

namespace fs = std::filesystem;

namespace {

using tolvan::testbed::slurp;

// 2025-03-03 15:04:05.007 UTC.
constexpr uint64_t k_now_ms = 1741014245007ULL;

// Each newline ends one piece, so "a\nb" gives "a" and "b", and so does "a\nb\n". A file that ends
// in a newline yields no empty last entry, which lets the cases compare the size of the result
// with the number of lines they logged.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  if (start < text.size()) out.push_back(text.substr(start));  // a cut-off tail
  return out;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Keeps only the permission bits and the set-id and sticky bits, so the result compares directly
// with 0600. A path that cannot be read gives 0, which no case here expects.
unsigned mode_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Length of "L:MMDDhhmmss.mmm:<pid>:".
size_t prefix_len() { return 2 + 14 + 1 + std::to_string(getpid()).size() + 1; }

// One line of exactly line_len bytes, newline included.
void log_line_of(int level, size_t line_len, char fill = 'x') {
  // The subtraction is unsigned, so line_len must be at least prefix_len() + 1. With a five-digit
  // pid the prefix is 2 + 14 + 1 + 5 + 1 = 23 bytes, and a 100-byte line gets 76 fill characters
  // plus the newline that the logger adds.
  std::string text(line_len - 1 - prefix_len(), fill);
  logger_print(level, "%s", text.c_str());
}

// Every case leaves the logger closed, its settings and the process state as
// it found them.
class LoggerTest : public ::testing::Test {
 protected:
  // Runs after the member initializers have saved the level and the limits. The logger state is
  // global, so a descriptor left over from another case would make logger_init here a no-op, hence
  // the check on logfd comes first.
  void SetUp() override {
    ASSERT_EQ(-1, logfd) << "a previous case left the logger open";
    char tmpl[] = "/tmp/tplogXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/tp.log";
    saved_abs_ms_ = g_cur_abs_time_ms.load();
    // The logger takes its time stamp from this variable, so storing a fixed value makes the stamp
    // predictable without waiting on the real clock.
    g_cur_abs_time_ms.store(k_now_ms);
  }

  void TearDown() override {
    // Closes the log file before its directory is removed below.
    logger_uninit();
    if (logfd == 1) logfd = -1;  // a logger on standard output outlives uninit by design
    loglev = saved_loglev_;
    maxlogsize = saved_maxsize_;
    maxlogcnt = saved_maxcnt_;
    g_cur_abs_time_ms.store(saved_abs_ms_);
    std::error_code ec;
    // The error_code overload reports a failure through ec instead of throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  std::string numbered(int i) const { return path_ + "." + std::to_string(i); }

  std::string dir_, path_;
  // These initializers run when the fixture is constructed, before any case calls logger_init.
  // Uninit does not reset the size and count limits, so without the saved copies one case's limits
  // would leak into the next.
  int32_t saved_loglev_ = loglev, saved_maxsize_ = maxlogsize, saved_maxcnt_ = maxlogcnt;
  uint64_t saved_abs_ms_ = 0;
};

TEST_F(LoggerTest, LevelsBelowTheCurrentOneAndLevelFiveAreNotWritten) {
  struct Case {
    int level;
    const char *written;  // letters of the levels -1..6 that reach the file
  };
  // The first member is the level given to logger_init. At 2, the calls with 2, 3 and 4 leave I, W
  // and E. Level 5 as a setting silences the log, and as a message level it is not written under
  // any setting in the table.
  const Case cases[] = {{2, "IWE"}, {0, "TDIWE"}, {4, "E"}, {5, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_EQ(0, logger_init(c.level, 0, 0, path_.c_str()));
    EXPECT_EQ(c.level, loglev);
    // The range goes one step past both ends of the valid levels, so -1 and 6 also show that an
    // unknown level writes nothing.
    for (int lv = -1; lv <= 6; ++lv) logger_print(lv, "%s:%u level %d", __func__, 1u, lv);
    logger_uninit();

    std::string letters;
    // The level letter is the first byte of a line, so the joined letters show both which calls
    // were written and in which order.
    for (const std::string &l : split_lines(slurp(path_))) letters += l[0];
    EXPECT_EQ(c.written, letters);
    // The logger appends to an existing file, so the lines of this round would otherwise be
    // counted again in the next.
    fs::remove(path_);
  }
}

TEST_F(LoggerTest, InitLevelOutsideZeroToFiveKeepsTheLevel) {
  const int ignored[] = {7, 6, -1, -100};
  for (int lv : ignored) {
    SCOPED_TRACE(lv);
    // Set again on each round so that a level wrongly taken in one round cannot hide a failure in
    // the next.
    loglev = LOGLEV_WARN;
    ASSERT_EQ(0, logger_init(lv, 0, 0, path_.c_str()));
    EXPECT_EQ(LOGLEV_WARN, loglev);
    logger_uninit();
  }
}

TEST_F(LoggerTest, SizeAndCountAboveZeroAreTakenOthersKept) {
  ASSERT_EQ(0, logger_init(2, 1000, 3, path_.c_str()));
  EXPECT_EQ(1000, maxlogsize);
  EXPECT_EQ(3, maxlogcnt);
  logger_uninit();
  // The limits of the first init survive logger_uninit, and 0 and -1 both mean "keep the current
  // value". The second init therefore still runs with 1000 and 3.
  ASSERT_EQ(0, logger_init(2, 0, -1, path_.c_str()));
  EXPECT_EQ(1000, maxlogsize);
  EXPECT_EQ(3, maxlogcnt);
}

// Sets TZ for one case and puts the old value back however the case ends.
struct tz_override {
  bool had;
  std::string old;
  explicit tz_override(const char *tz) {
    const char *v = getenv("TZ");
    had = v != nullptr;
    // The text is copied because the pointer from getenv may no longer be valid once setenv
    // replaces the variable. The flag had tells an unset TZ from one set to an empty string, which
    // need different restores.
    old = v ? v : "";
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ at once, before the logger converts a time.
    tzset();
  }
  ~tz_override() {
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

TEST_F(LoggerTest, LineLayoutInUtc) {
  tz_override utc("UTC");

  struct Case {
    uint64_t ms;
    int level;
    const char *stamp;
  };
  // The second and third times are one millisecond apart across a year's end, so month, day, hour
  // and milliseconds all roll over together: 1231235959.999 becomes 0101000000.000. The three rows
  // also use three different level letters.
  const Case cases[] = {
      {k_now_ms, LOGLEV_WARN, "W:0303150405.007"},
      {1704067199999ULL, LOGLEV_ERROR, "E:1231235959.999"},  // 2023-12-31 23:59:59.999
      {1704067200000ULL, LOGLEV_INFO, "I:0101000000.000"},
  };
  ASSERT_EQ(0, logger_init(LOGLEV_TRACE, 0, 0, path_.c_str()));
  for (const Case &c : cases) {
    g_cur_abs_time_ms.store(c.ms);
    // An arbitrary value that a failing library call would not set, so any change made inside
    // logger_print shows in the check after it.
    errno = 1234;
    logger_print(c.level, "%s:%u text %d", "fn", 42u, 7);
    EXPECT_EQ(1234, errno) << "logging keeps the caller's errno";
  }
  std::vector<std::string> lines = split_lines(slurp(path_));
  ASSERT_EQ(3u, lines.size());
  for (size_t i = 0; i < 3; ++i) {
    // The caller's format follows the prefix directly. For the first row the whole line is
    // "W:0303150405.007:", the pid, then ":fn:42 text 7".
    std::string want = std::string(cases[i].stamp) + ":" + std::to_string(getpid()) + ":fn:42 text 7";
    EXPECT_EQ(want, lines[i]);
  }
  // split_lines also accepts a last line without a newline, so the line ending needs a check of
  // its own.
  EXPECT_EQ('\n', slurp(path_).back());
}

// The process id is read once per process; a forked child must still print its
// own.
TEST_F(LoggerTest, ForkedChildPrintsItsOwnPid) {
  ASSERT_EQ(0, logger_init(LOGLEV_INFO, 0, 0, path_.c_str()));
  // Logging before the fork makes the parent read its process id first. Without this line the
  // child would have no earlier value to inherit and the case would prove nothing.
  logger_print(LOGLEV_INFO, "%s:%u parent", "fn", 1u);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    logger_print(LOGLEV_INFO, "%s:%u child", "fn", 2u);
    // Leaves without running the test framework's teardown in the child, which would delete the
    // directory that the parent still uses.
    _exit(0);
  }
  int status = 0;
  // Waiting here fixes the order of the three lines, since the parent logs again only after the
  // child has ended.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  logger_print(LOGLEV_INFO, "%s:%u parent again", "fn", 3u);

  std::vector<std::string> lines = split_lines(slurp(path_));
  ASSERT_EQ(3u, lines.size());
  // The level letter, its colon and the 14-character stamp fill bytes 0 to 15, so the colon in
  // front of the pid must be at index 16.
  const std::string me = ":" + std::to_string(getpid()) + ":fn:";
  EXPECT_EQ(16u, lines[0].find(me + "1 parent"));
  EXPECT_EQ(16u, lines[1].find(":" + std::to_string(child) + ":fn:2 child"));
  EXPECT_EQ(16u, lines[2].find(me + "3 parent again"));
}

TEST_F(LoggerTest, TplogPrefixesFunctionAndLine) {
  ASSERT_EQ(0, logger_init(LOGLEV_INFO, 0, 0, path_.c_str()));
  // Must stay directly above the TPLOG call, because the macro records the line on which it is
  // used.
  const unsigned line = __LINE__ + 1;
  TPLOG(LOGLEV_INFO, "peer=%s", "abc");
  TPLOG(LOGLEV_DEBUG, "skipped %d", 1);
  std::string text = slurp(path_);
  // TestBody is the method that the test framework generates around a case, and so the function
  // name that TPLOG sees here. Only the end of the line is compared, which leaves out the level
  // and the stamp.
  std::string want = ":" + std::to_string(getpid()) + ":TestBody:" + std::to_string(line) + " peer=abc\n";
  // Keeps the unsigned subtraction below from wrapping when the file is shorter than expected.
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(want, text.substr(text.size() - want.size()));
  EXPECT_EQ(1u, split_lines(text).size());
}

TEST_F(LoggerTest, LongTextIsCutAt4088Characters) {
  const size_t room = LOGGER_LINE_MAX - prefix_len();  // text that just fits
  // One below the limit, exactly on it, one above it and far above it.
  const size_t lengths[] = {room - 1, room, room + 1, 5000};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    ASSERT_EQ(0, logger_init(LOGLEV_INFO, 0, 0, path_.c_str()));
    std::string text(n, 'y');
    logger_print(LOGLEV_INFO, "%s", text.c_str());
    logger_uninit();

    std::string file = slurp(path_);
    // The limit covers prefix and text but not the newline. A text of room - 1 gives a file of
    // LOGGER_LINE_MAX bytes, while room, room + 1 and 5000 all give LOGGER_LINE_MAX + 1.
    size_t want = std::min<size_t>(prefix_len() + n, LOGGER_LINE_MAX) + 1;
    ASSERT_EQ(want, file.size());
    EXPECT_EQ('\n', file.back());
    EXPECT_EQ(std::string::npos, file.find('\0')) << "no terminator byte in the file";
    EXPECT_EQ(std::string(want - 1 - prefix_len(), 'y'), file.substr(prefix_len(), want - 1 - prefix_len()));
    fs::remove(path_);
  }
}

TEST_F(LoggerTest, RotationWithThreeFilesShiftsAndDropsTheOldest) {
  { std::ofstream(numbered(1)) << "old1\n"; }
  { std::ofstream(numbered(2)) << "old2\n"; }
  // A count of 3 includes the current file, so tp.log, tp.log.1 and tp.log.2 may exist but
  // tp.log.3 may not.
  ASSERT_EQ(0, logger_init(LOGLEV_INFO, 1000, 3, path_.c_str()));

  for (int i = 0; i < 9; ++i) log_line_of(LOGLEV_INFO, 100, 'a');
  // Nine lines of 100 bytes stay below the limit of 1000, so the file left from before must still
  // be in place.
  EXPECT_EQ(900, curlogsize);
  EXPECT_EQ("old1\n", slurp(numbered(1)));

  log_line_of(LOGLEV_INFO, 100, 'a');  // reaches 1000: rotate
  EXPECT_EQ(0, curlogsize);
  EXPECT_EQ(0u, fs::file_size(path_));
  EXPECT_EQ(std::string(1000, 'a').size(), fs::file_size(numbered(1)));
  // The shift moved .1 to .2, which replaced the text "old2". The oldest file is dropped by being
  // overwritten.
  EXPECT_EQ("old1\n", slurp(numbered(2)));
  EXPECT_FALSE(exists(numbered(3)));

  log_line_of(LOGLEV_INFO, 100, 'b');
  EXPECT_EQ(100, curlogsize);
  EXPECT_EQ(100u, fs::file_size(path_));

  // Nine more lines bring the file from 100 to 1000 bytes. The b lines then land in .1, the a
  // lines move on to .2, and "old1" is gone.
  for (int i = 0; i < 9; ++i) log_line_of(LOGLEV_INFO, 100, 'b');  // second rotation
  EXPECT_EQ(0u, fs::file_size(path_));
  std::string one = slurp(numbered(1)), two = slurp(numbered(2));
  EXPECT_EQ(1000u, one.size());
  EXPECT_NE(std::string::npos, one.find("bbbb"));
  EXPECT_EQ(1000u, two.size());
  EXPECT_NE(std::string::npos, two.find("aaaa"));
  EXPECT_FALSE(exists(numbered(3)));
}

TEST_F(LoggerTest, CountOneTruncatesWithoutNumberedFiles) {
  ASSERT_EQ(0, logger_init(LOGLEV_INFO, 1000, 1, path_.c_str()));
  for (int i = 0; i < 10; ++i) log_line_of(LOGLEV_INFO, 100);
  // With a count of 1 there is no numbered file to move the text to, so the tenth line, which
  // reaches 1000, empties the file in place.
  EXPECT_EQ(0u, fs::file_size(path_));
  EXPECT_EQ(0, curlogsize);
  log_line_of(LOGLEV_INFO, 150);
  EXPECT_EQ(150u, fs::file_size(path_));
  EXPECT_FALSE(exists(numbered(1)));
}

TEST_F(LoggerTest, ExistingFileIsAppendedAndCounted) {
  { std::ofstream(path_) << std::string(950, 'o'); }
  ASSERT_EQ(0, logger_init(LOGLEV_INFO, 1000, 2, path_.c_str()));
  // The size found at open starts the count. If counting began at 0, the second 40-byte line below
  // would not trigger a rotation.
  EXPECT_EQ(950, curlogsize);
  log_line_of(LOGLEV_INFO, 40);
  EXPECT_EQ(990u, fs::file_size(path_));
  log_line_of(LOGLEV_INFO, 40);
  EXPECT_EQ(0u, fs::file_size(path_));
  std::string old = slurp(numbered(1));
  // The limit is tested after a write: 950 + 40 = 990 stays, then 990 + 40 = 1030 rotates. The
  // line that crosses the limit is kept whole in the old file, which may thus exceed the limit.
  EXPECT_EQ(1030u, old.size());
  EXPECT_EQ(std::string(950, 'o'), old.substr(0, 950));
}

TEST_F(LoggerTest, FailedRenameIsReportedAndRotationGoesOn) {
  // A plain file cannot be renamed over a directory, so the rename fails with EISDIR whatever
  // rights the test runs with.
  fs::create_directories(numbered(1) + "/keep");  // a destination that cannot be replaced
  ASSERT_EQ(0, logger_init(LOGLEV_INFO, 500, 2, path_.c_str()));
  testing::internal::CaptureStderr();
  // The fifth line reaches 500 and causes exactly one rotation, so exactly one message is expected
  // on standard error.
  for (int i = 0; i < 5; ++i) log_line_of(LOGLEV_INFO, 100);
  std::string err = testing::internal::GetCapturedStderr();

  std::string want = "error!rename [" + path_ + "] to [" + numbered(1) + "] failed!ret=" +
                     std::to_string(EISDIR) + "," + strerror(EISDIR) + "\n";
  EXPECT_EQ(want, err);
  EXPECT_EQ(0u, fs::file_size(path_)) << "the current file is truncated anyway";
  EXPECT_EQ(0, curlogsize);
  log_line_of(LOGLEV_INFO, 100);
  EXPECT_EQ(100u, fs::file_size(path_));
}

TEST_F(LoggerTest, FilesAreOwnerOnlyUnderUmask022) {
  struct umask_override {
    // umask sets the new mask and returns the old one, which the destructor puts back. The mask
    // 022 alone would let group and others read a new file, so mode 0600 must come from the
    // logger.
    mode_t old = umask(022);
    ~umask_override() { umask(old); }
  } keep_umask;
  { std::ofstream(numbered(2)) << "x"; }
  chmod(numbered(2).c_str(), 0644);
  { std::ofstream(path_) << "from an older run\n"; }
  // The first round opens this file, so it shows that an existing file with wider rights is
  // narrowed when opened.
  chmod(path_.c_str(), 0644);

  // A count of 3 rotates by renaming and a count of 1 by truncating. The file is removed after
  // each round, so the second round also covers a newly created file.
  for (int count : {3, 1}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(0, logger_init(LOGLEV_INFO, 300, count, path_.c_str()));
    EXPECT_EQ(0600u, mode_of(path_)) << "opened";
    for (int round = 0; round < 3; ++round) {
      // In the very first round the 18 bytes already in the file are counted too: 218 after two
      // lines, 318 after three, so the rotation still falls on the third line.
      for (int i = 0; i < 3; ++i) log_line_of(LOGLEV_INFO, 100);
      ASSERT_EQ(0u, fs::file_size(path_)) << "rotated";
      EXPECT_EQ(0600u, mode_of(path_)) << "reopened after rotation " << round;
      if (count > 1) {
        EXPECT_EQ(0600u, mode_of(numbered(1)));
      }
    }
    logger_uninit();
    fs::remove(path_);
  }
}

// Restores fd 1 however the case ends.
struct stdout_capture {
  int saved = -1;
  explicit stdout_capture(const std::string &file) {
    // Text already buffered belongs to the real standard output and must leave before fd 1 is
    // redirected.
    fflush(stdout);
    saved = dup(1);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~stdout_capture() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

TEST_F(LoggerTest, EmptyPathWritesToStandardOutputWithoutRotation) {
  const std::string captured = dir_ + "/stdout.txt";
  {
    stdout_capture cap(captured);
    // A null path selects standard output. The limit of 100 bytes is far below what 50 lines need,
    // so a size count of 0 shows that this output is not measured at all.
    ASSERT_EQ(0, logger_init(LOGLEV_INFO, 100, 3, nullptr));
    EXPECT_EQ(1, logfd);
    for (int i = 0; i < 50; ++i) logger_print(LOGLEV_INFO, "%s:%u line %d", "fn", 1u, i);
    EXPECT_EQ(0, curlogsize);
    logger_rotate();  // must not close standard output
    logger_uninit();
    EXPECT_EQ(1, logfd) << "standard output stays in use";
    logger_print(LOGLEV_INFO, "%s:%u after uninit", "fn", 2u);
  }
  // Read after the block has ended, when fd 1 is restored. The 51 lines are the 50 from the loop
  // and the one printed after logger_uninit.
  std::vector<std::string> lines = split_lines(slurp(captured));
  ASSERT_EQ(51u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(":fn:1 line 0"));
  EXPECT_NE(std::string::npos, lines[49].find(":fn:1 line 49"));
  EXPECT_NE(std::string::npos, lines[50].find(":fn:2 after uninit"));
  // The one directory entry is the capture file itself.
  EXPECT_EQ(1u, std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}))
      << "no log file is created";
}

TEST_F(LoggerTest, SecondInitChangesNothing) {
  const std::string other = dir_ + "/other.log";
  ASSERT_EQ(0, logger_init(LOGLEV_WARN, 1000, 3, path_.c_str()));
  const int fd = logfd;
  // The call reports success although it ignores every argument, so a return of 0 does not mean
  // that the given path is in use.
  EXPECT_EQ(0, logger_init(LOGLEV_TRACE, 50, 7, other.c_str()));
  EXPECT_EQ(fd, logfd);
  EXPECT_EQ(path_, curlogpath);
  EXPECT_EQ(LOGLEV_WARN, loglev);
  EXPECT_EQ(1000, maxlogsize);
  EXPECT_EQ(3, maxlogcnt);
  logger_print(LOGLEV_WARN, "%s:%u still here", "fn", 1u);
  EXPECT_FALSE(exists(other));
  EXPECT_EQ(1u, split_lines(slurp(path_)).size());
}

TEST_F(LoggerTest, UninitClosesTheFileAndClearsThePath) {
  ASSERT_EQ(0, logger_init(LOGLEV_INFO, 0, 0, path_.c_str()));
  logger_print(LOGLEV_INFO, "%s:%u one", "fn", 1u);
  logger_uninit();
  EXPECT_EQ(-1, logfd);
  EXPECT_STREQ("", curlogpath);
  // Even the highest level is dropped once the logger is closed, and the call does not reopen the
  // file.
  logger_print(LOGLEV_ERROR, "%s:%u dropped", "fn", 2u);
  logger_rotate();  // nothing on a closed logger
  EXPECT_EQ(1u, split_lines(slurp(path_)).size());
  EXPECT_FALSE(exists(numbered(1)));
}

TEST_F(LoggerTest, OpenFailureReturnsTheErrorAndWritesNothing) {
  const std::string bad = dir_ + "/missing/dir/tp.log";
  // The error comes back as a positive errno value, and the logger does not create missing parent
  // directories.
  EXPECT_EQ(ENOENT, logger_init(LOGLEV_INFO, 0, 0, bad.c_str()));
  EXPECT_EQ(-1, logfd);
  EXPECT_EQ(0, curlogsize);
  logger_print(LOGLEV_ERROR, "%s:%u nowhere", "fn", 1u);
  logger_rotate();
  EXPECT_FALSE(exists(bad));
  // The logger is still closed, so a later init may open it.
  ASSERT_EQ(0, logger_init(LOGLEV_INFO, 0, 0, path_.c_str()));
  logger_print(LOGLEV_INFO, "%s:%u here", "fn", 1u);
  EXPECT_EQ(1u, split_lines(slurp(path_)).size());
}

// A link planted at the log path is never followed, neither at the first
// open nor when a rotation opens the path again: the linked file is unchanged.
TEST_F(LoggerTest, SymbolicLinkAtThePathIsNotFollowed) {
  const std::string target = dir_ + "/target";
  { std::ofstream(target) << "precious\n"; }
  ASSERT_EQ(0, symlink(target.c_str(), path_.c_str()));
  // ELOOP is what open reports for a link in the last path component when told not to follow it.
  EXPECT_EQ(ELOOP, logger_init(LOGLEV_INFO, 0, 0, path_.c_str()));
  EXPECT_EQ(-1, logfd);

  ASSERT_EQ(0, unlink(path_.c_str()));
  ASSERT_EQ(0, logger_init(LOGLEV_INFO, 500, 1, path_.c_str()));
  log_line_of(LOGLEV_INFO, 100);
  // The open descriptor still refers to the unlinked file, so logging goes on there while the name
  // is free for the link.
  ASSERT_EQ(0, unlink(path_.c_str()));
  ASSERT_EQ(0, symlink(target.c_str(), path_.c_str()));  // planted while the file is open
  // With 100 bytes already counted, the fourth of these lines reaches 500 and rotates. A count of
  // 1 involves no rename that would move the link away, so the reopen meets it.
  for (int i = 0; i < 6; ++i) log_line_of(LOGLEV_INFO, 100);  // rotates at 500
  EXPECT_EQ("precious\n", slurp(target));
}

TEST_F(LoggerTest, PathIsCutAt255Characters) {
  std::string long_path = dir_ + "/";
  while (long_path.size() < 300) long_path += "d/";
  long_path += "tp.log";
  EXPECT_EQ(ENOENT, logger_init(LOGLEV_INFO, 0, 0, long_path.c_str()));
  // The shortened path is stored before the open is tried and stays there after the failure,
  // whereas logger_uninit clears it.
  EXPECT_EQ(long_path.substr(0, LOGGER_PATH_MAX), curlogpath);
}

// Four writers against a 64 KiB limit rotate the file about 140 times, with a
// count large enough that no file is dropped. Meanwhile a fifth thread opens
// socket pairs (whose numbers may be the ones a rotation just closed) and reads
// them: no log byte may arrive there, and no line may be lost, doubled or torn.
TEST_F(LoggerTest, ConcurrentWritersAcrossRotations) {
  constexpr int k_threads = 4;
  constexpr int k_lines = 25000;
  constexpr int k_count = 400;
  constexpr int k_payload = 40;
  ASSERT_EQ(0, logger_init(LOGLEV_INFO, 64 * 1024, k_count, path_.c_str()));
  // As in the daemon: a write into a closed socket fails instead of ending the
  // process, so a stray line shows up as a failure below.
  struct sigpipe_ignored {
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    ~sigpipe_ignored() { signal(SIGPIPE, old); }
  } keep_running;

  std::atomic<bool> writing{true};
  // Plain counters are enough, because only the socket thread changes them and the main thread
  // reads them after joining it.
  long pairs = 0, stray_bytes = 0;
  std::thread sockets([&] {
    char buf[4096];
    while (writing.load()) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) continue;
      ++pairs;
      for (int round = 0; round < 3; ++round) {
        for (int fd : sv) {
          // Nothing in this case sends on the pairs, so any byte received came from a log write to
          // a reused descriptor number. MSG_DONTWAIT keeps the thread from blocking on a socket
          // that stays silent.
          ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) stray_bytes += n;
        }
        std::this_thread::yield();
      }
      close(sv[0]);
      close(sv[1]);
    }
  });

  std::vector<std::thread> writers;
  for (int t = 0; t < k_threads; ++t) {
    writers.emplace_back([t] {
      // Each writer repeats its own letter, so a line mixed from two threads does not match its
      // expected tail.
      const std::string payload(k_payload, (char)('a' + t));
      for (int n = 0; n < k_lines; ++n) TPLOG(LOGLEV_INFO, "t=%d n=%d %s.", t, n, payload.c_str());
    });
  }
  for (auto &w : writers) w.join();
  // Cleared only after the writers are joined, so sockets are opened and closed for as long as
  // lines are written.
  writing.store(false);
  sockets.join();
  logger_uninit();

  EXPECT_GT(pairs, 0);
  EXPECT_EQ(0, stray_bytes) << "log text reached a socket";

  std::vector<std::string> files{path_};
  for (int i = 1; exists(numbered(i)); ++i) files.push_back(numbered(i));
  ASSERT_GT(files.size(), 100u) << "the file rotated";
  // Reaching the count would mean that old files may have been dropped, and missing lines would
  // then prove nothing.
  ASSERT_LT(files.size(), (size_t)k_count) << "every file was kept";

  std::vector<std::vector<int>> seen(k_threads, std::vector<int>(k_lines, 0));
  const std::string pid_part = ":" + std::to_string(getpid()) + ":";
  long bad = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    std::string text = slurp(files[f]);
    // Index 0 is the current file, which may have any size or be empty. A rotated file must have
    // reached the limit first.
    if (f > 0) {
      EXPECT_GE(text.size(), 64u * 1024) << files[f];
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << files[f];
    for (const std::string &line : split_lines(text)) {
      int t = -1, n = -1;
      size_t at = line.find(pid_part);
      size_t body = line.find(" t=");
      // The range checks on t and n also protect the index into seen further down.
      bool whole = line.rfind("I:", 0) == 0 && at == 16 && body != std::string::npos &&
                   sscanf(line.c_str() + body, " t=%d n=%d", &t, &n) == 2 && t >= 0 && t < k_threads &&
                   n >= 0 && n < k_lines;
      if (whole) {
        std::string tail = " t=" + std::to_string(t) + " n=" + std::to_string(n) + " " +
                           std::string(k_payload, (char)('a' + t)) + ".";
        // Compares up to the end of the line, because sscanf stops after the two numbers and would
        // accept a damaged payload or extra text behind it.
        whole = line.compare(body, std::string::npos, tail) == 0;
      }
      if (!whole) {
        // Only the first four bad lines are printed, while the rest are still counted.
        if (++bad < 5) ADD_FAILURE() << "torn or foreign line in " << files[f] << ": " << line;
        continue;
      }
      ++seen[t][n];
    }
  }
  EXPECT_EQ(0, bad);
  long missing = 0, doubled = 0;
  for (auto &per_thread : seen)
    for (int c : per_thread) {
      // Each expected line adds at most one to either total, however often it was repeated.
      missing += c == 0;
      doubled += c > 1;
    }
  EXPECT_EQ(0, missing);
  EXPECT_EQ(0, doubled);
}

}  // namespace
