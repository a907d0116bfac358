// The file logger. See logger.h.
//
// A line is formatted on the caller's stack with no lock held; only the write,
// the size count and the rotation run under s_lock. Without the lock a rotation
// on one thread could close the descriptor while another thread writes to it;
// the number may meanwhile belong to a new socket, and log text (peer ids,
// addresses) would go into a network connection.
#include "logger.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "ct_clock.h"
#include "tp_log.h"

int32_t loglev = LOGLEV_INFO;
const char loglev_text[] = "TDIWE";
int logfd = -1;
char curlogpath[LOGGER_PATH_MAX + 1] = "";
int32_t curlogsize = 0;
int32_t maxlogsize = LOGGER_DEFAULT_MAXSIZE;
int32_t maxlogcnt = 1;

namespace {

std::mutex s_lock;

// Whether logfd was open at the last change, so that a closed logger skips the
// formatting. Only a hint: logfd itself is tested again under the lock.
std::atomic<bool> s_open{false};

// Keeps the caller's errno: a call site may log a failure and then still look
// at errno.
struct errno_guard {
  int saved = errno;
  ~errno_guard() { errno = saved; }
};

int32_t clamp_size(int64_t n) {
  if (n < 0) return 0;
  return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

// Log lines carry peer ids and addresses: the file is readable by its owner
// only, whatever the umask. An existing regular file of another mode (written
// by an older version) is tightened; devices such as /dev/null are left alone.
// A symbolic link at the path is never followed: a process run as root must
// not append to whatever a link planted in a shared folder names.
int open_log(const char *path, int extra_flags) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | extra_flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
    (void)fchmod(fd, 0600);
  return fd;
}

// The process id, read once per process: getpid is a system call, which would
// otherwise be a large share of a line's cost. A child made by fork reads its
// own id again.
std::atomic<pid_t> s_pid{0};

pid_t current_pid() {
  static const int registered = pthread_atfork(nullptr, nullptr, [] { s_pid.store(0, std::memory_order_relaxed); });
  (void)registered;
  pid_t pid = s_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    s_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void set_logfd(int fd) {
  logfd = fd;
  s_open.store(fd >= 0, std::memory_order_relaxed);
}

// Writes every byte; an interrupted call is repeated, a call that writes
// nothing or fails otherwise drops the rest of the line.
void write_all(int fd, const char *p, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, p, len);
    if (w > 0) {
      p += w;
      len -= (size_t)w;
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

bool path_exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// "%s.%d" of the log path, cut at LOGGER_PATH_MAX characters.
void numbered_path(char (&out)[LOGGER_PATH_MAX + 1], int i) {
  int n = snprintf(out, sizeof out, "%s.%d", curlogpath, i);
  if (n < 0) out[0] = '\0';
}

// Caller holds s_lock. With n files kept, path.(n-2) .. path.1 move up one
// number (an existing destination is removed first), the log file becomes
// path.1, and a new empty file is opened at path.
void rotate_locked() {
  if (!curlogpath[0] || logfd < 0) return;

  char src[LOGGER_PATH_MAX + 1];
  char dst[LOGGER_PATH_MAX + 1];
  for (int i = maxlogcnt - 2; i >= 0; --i) {
    if (i == 0)
      memcpy(src, curlogpath, sizeof src);
    else
      numbered_path(src, i);
    if (!path_exists(src)) continue;
    numbered_path(dst, i + 1);
    if (path_exists(dst)) (void)unlink(dst);
    if (rename(src, dst) != 0) {
      int e = errno;
      fprintf(stderr, "error!rename [%s] to [%s] failed!ret=%d,%s\n", src, dst, e, strerror(e));
    }
  }

  curlogsize = 0;
  close(logfd);
  // A failed reopen leaves the logger closed for good; there is nowhere to
  // report it.
  set_logfd(open_log(curlogpath, O_TRUNC));
}

}  // namespace

extern "C" int logger_init(int level, int maxsize, int maxcount, const char *path) {
  errno_guard keep_errno;
  std::lock_guard<std::mutex> g(s_lock);
  if (logfd >= 0) return 0;

  if (level >= LOGLEV_TRACE && level <= LOGLEV_OFF) loglev = level;
  if (maxsize > 0) maxlogsize = maxsize;
  if (maxcount > 0) maxlogcnt = maxcount;

  if (!path) path = "";
  size_t n = strnlen(path, LOGGER_PATH_MAX);
  memcpy(curlogpath, path, n);
  curlogpath[n] = '\0';

  if (!curlogpath[0]) {
    set_logfd(1);
    return 0;
  }

  int fd = open_log(curlogpath, 0);
  if (fd < 0) {
    int e = errno;
    curlogsize = 0;
    set_logfd(-1);
    return e;
  }
  curlogsize = clamp_size((int64_t)lseek(fd, 0, SEEK_END));
  set_logfd(fd);
  return 0;
}

extern "C" void logger_uninit(void) {
  errno_guard keep_errno;
  std::lock_guard<std::mutex> g(s_lock);
  if (logfd > 2) {
    close(logfd);
    set_logfd(-1);
  }
  curlogpath[0] = '\0';
}

extern "C" void logger_print(int level, const char *fmt, ...) {
  if (level < LOGLEV_TRACE || level >= LOGLEV_OFF || level < loglev) return;
  if (!s_open.load(std::memory_order_relaxed) || !fmt) return;
  errno_guard keep_errno;

  // No clock call per line: the worker's loop keeps the cached wall clock.
  const uint64_t ms = g_cur_abs_time_ms.load(std::memory_order_relaxed);
  const time_t sec = (time_t)(ms / 1000);
  struct tm tm;
  if (!localtime_r(&sec, &tm)) memset(&tm, 0, sizeof tm);

  // 4096 bytes: the longest line, its newline and snprintf's terminator fit.
  char line[4096];
  static_assert(sizeof line >= LOGGER_LINE_MAX + 2);
  int len = snprintf(line, LOGGER_LINE_MAX + 1, "%c:%02u%02u%02u%02u%02u.%03u:%d:", loglev_text[level],
                     (unsigned)(tm.tm_mon + 1), (unsigned)tm.tm_mday, (unsigned)tm.tm_hour,
                     (unsigned)tm.tm_min, (unsigned)tm.tm_sec, (unsigned)(ms % 1000), (int)current_pid());
  if (len < 0) len = 0;
  if (len > LOGGER_LINE_MAX) len = LOGGER_LINE_MAX;

  va_list ap;
  va_start(ap, fmt);
  int text = vsnprintf(line + len, (size_t)(LOGGER_LINE_MAX + 1 - len), fmt, ap);
  va_end(ap);
  if (text > 0) len += text > LOGGER_LINE_MAX - len ? LOGGER_LINE_MAX - len : text;
  line[len++] = '\n';

  std::lock_guard<std::mutex> g(s_lock);
  if (logfd < 0) return;
  write_all(logfd, line, (size_t)len);
  // Standard output is never counted or rotated. A failed write still counts
  // the whole line, so a full disk does not postpone the rotation for ever.
  if (!curlogpath[0]) return;
  curlogsize = clamp_size((int64_t)curlogsize + len);
  if (curlogsize >= maxlogsize) rotate_locked();
}

extern "C" void logger_rotate(void) {
  errno_guard keep_errno;
  std::lock_guard<std::mutex> g(s_lock);
  rotate_locked();
}
