// logger_print lines per second, beside a raw write(2) of the very same bytes:
// the lines the logger wrote are read back and written again line by line, so
// the difference is the formatting, the local-time conversion and the lock.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "ct_clock.h"
#include "logger.h"
#include "tp_log.h"

namespace {

std::vector<std::string> read_lines(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
  return out;
}

void raw_write(int fd, const std::string &line) {
  ssize_t w = write(fd, line.data(), line.size());
  bench::keep(w);
}

// threads × lines through the logger, then the same lines written raw by as
// many threads to one shared descriptor.
void run(const std::string &dir, int threads, long lines_per_thread) {
  const std::string log_path = dir + "/bench.log";
  const std::string raw_path = dir + "/raw.log";
  std::filesystem::remove(log_path);
  std::filesystem::remove(raw_path);

  // Large enough that no rotation happens during the run.
  if (logger_init(LOGLEV_INFO, 1 << 30, 1, log_path.c_str()) != 0) {
    std::printf("logger: cannot open %s\n", log_path.c_str());
    return;
  }
  double ours = bench::time_ns([&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([=] {
        for (long i = 0; i < lines_per_thread; ++i)
          TPLOG(LOGLEV_INFO, "peer=%s seq=%ld bytes=%d thread=%d", "peer-000123", i, 1400, t);
      });
    for (auto &th : ts) th.join();
  });
  logger_uninit();

  std::vector<std::string> lines = read_lines(log_path);
  const long total = (long)threads * lines_per_thread;
  if ((long)lines.size() != total) {
    std::printf("logger: expected %ld lines, found %zu\n", total, lines.size());
    return;
  }
  int fd = open(raw_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  double ref = bench::time_ns([&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        for (long i = t; i < total; i += threads) raw_write(fd, lines[(size_t)i]);
      });
    for (auto &th : ts) th.join();
  });
  close(fd);

  char what[64], ref_name[64];
  std::snprintf(what, sizeof what, "logger_print to a file, %d thread%s", threads, threads > 1 ? "s" : "");
  std::snprintf(ref_name, sizeof ref_name, "write(2) same bytes");
  bench::report(what, ref_name, ours, ref, total);
  std::printf("%-44s %10.0f lines/s  %-22s %10.0f lines/s\n", "", total / (ours / 1e9), "",
              total / (ref / 1e9));
}

}  // namespace

void bench_logger() {
  char tmpl[] = "/tmp/tplogbenchXXXXXX";
  if (!mkdtemp(tmpl)) {
    std::printf("logger: no temporary directory\n");
    return;
  }
  const std::string dir = tmpl;
  const int32_t saved_level = loglev, saved_size = maxlogsize, saved_count = maxlogcnt;
  if (g_cur_abs_time_ms.load() == 0) ct_update_curtime();

  std::printf("-- logger\n");
  run(dir, 1, 200000);
  run(dir, 4, 50000);

  loglev = saved_level;
  maxlogsize = saved_size;
  maxlogcnt = saved_count;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("\n");
}
