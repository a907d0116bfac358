// Seeded mutation loop: the main program of a fuzz target in the normal test
// trees, where libFuzzer is not available (see cmake/TolvanFuzz.cmake).
//
//   <program> <corpus-folder | input-file>... [--max-inputs N] [--max-seconds S]
//             [--seed N] [--max-len N]
//
// Contract:
// - Input files given by name are run once each and nothing else happens: that
//   is how a crashing input is replayed.
// - Otherwise every file of the corpus folders (in name order) is run as it is,
//   then mutated inputs follow until N inputs in all have run or S seconds have
//   passed. Each mutated input is one to four mutations of a pool entry: bit
//   flips, byte sets, byte inserts and deletes, chunk copies, splices with
//   another entry, truncation. Some mutated inputs join the pool, so later ones
//   go deeper; the pool is bounded.
// - The same seed (default 1, or TOLVAN_MUTATE_SEED) gives the same inputs.
// - Every input is handed over in a heap block of exactly its size, so reads past
//   its end are caught by ASan.
// - A crash prints the input (hex, first 4 KiB) and writes it whole to
//   mutate-crash-<pid>.bin in the working folder.
// - The exit status is 0 only when every seed ran and, unless the bound left no
//   room, at least one mutated input ran.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run, for the crash report.
const uint8_t *g_current = nullptr;
size_t g_current_size = 0;
uint64_t g_current_index = 0;

void write_all(int fd, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w <= 0) return;
    c += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: no stdio, no allocation.
void report_crash() {
  static volatile sig_atomic_t reported = 0;
  if (reported || g_current == nullptr) return;
  reported = 1;
  char line[160];
  int n = snprintf(line, sizeof line, "\nmutate: crash on input #%" PRIu64 " (%zu bytes):\n", g_current_index,
                   g_current_size);
  write_all(2, line, static_cast<size_t>(n));
  static const char hex[] = "0123456789abcdef";
  size_t shown = std::min<size_t>(g_current_size, 4096);
  for (size_t i = 0; i < shown; i += 32) {
    char row[100];
    size_t k = 0;
    for (size_t j = i; j < shown && j < i + 32; ++j) {
      row[k++] = hex[g_current[j] >> 4];
      row[k++] = hex[g_current[j] & 15];
    }
    row[k++] = '\n';
    write_all(2, row, k);
  }
  n = snprintf(line, sizeof line, "mutate: input written to mutate-crash-%d.bin\n", static_cast<int>(getpid()));
  char path[64];
  snprintf(path, sizeof path, "mutate-crash-%d.bin", static_cast<int>(getpid()));
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    write_all(fd, g_current, g_current_size);
    ::close(fd);
    write_all(2, line, static_cast<size_t>(n));
  }
}

void on_signal(int sig) {
  report_crash();
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_crash_report() {
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(report_crash);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(sig, on_signal);
}

bool read_file(const std::string &path, Bytes &out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool read_folder(const std::string &dir, std::vector<Bytes> &seeds) {
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(path);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto &p : names) {
    Bytes b;
    if (!read_file(p, b)) {
      std::fprintf(stderr, "mutate: cannot read %s\n", p.c_str());
      return false;
    }
    seeds.push_back(std::move(b));
  }
  return true;
}

void run_one(const Bytes &in, uint64_t index) {
  // Exactly sized, so ASan sees any read past the end.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() ? in.size() : 1]);
  if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
  g_current = copy.get();
  g_current_size = in.size();
  g_current_index = index;
  LLVMFuzzerTestOneInput(copy.get(), in.size());
  g_current = nullptr;
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  size_t below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }

  // One to four stacked mutations of `in`; `other` is a second pool entry.
  void mutate(Bytes &in, const Bytes &other) {
    int rounds = 1 + static_cast<int>(below(4));
    for (int r = 0; r < rounds; ++r) mutate_once(in, other);
    if (in.size() > max_len_) in.resize(max_len_);
  }

 private:
  uint8_t pick_byte() {
    static const uint8_t interesting[] = {0, 1, 0x7f, 0x80, 0xff, '\r', '\n', ' ', '\t', ':', '=',
                                          '[', ']', '"', '\\', '#', ';', '%', '0', '9', '-', '/'};
    if (below(2)) return interesting[below(sizeof interesting)];
    return static_cast<uint8_t>(rng_());
  }

  void mutate_once(Bytes &in, const Bytes &other) {
    switch (below(8)) {
      case 0:  // flip one bit
        if (!in.empty()) in[below(in.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // set one byte
        if (!in.empty()) in[below(in.size())] = pick_byte();
        break;
      case 2: {  // insert one to four bytes
        size_t at = below(in.size() + 1), n = 1 + below(4);
        for (size_t i = 0; i < n; ++i) in.insert(in.begin() + static_cast<long>(at), pick_byte());
        break;
      }
      case 3: {  // delete a range
        if (in.empty()) break;
        size_t at = below(in.size()), n = 1 + below(std::min<size_t>(in.size() - at, 16));
        in.erase(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
        break;
      }
      case 4: {  // copy a chunk to another place (duplicates structure)
        if (in.empty()) break;
        size_t from = below(in.size()), n = 1 + below(std::min<size_t>(in.size() - from, 64));
        Bytes chunk(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(from + n));
        size_t at = below(in.size() + 1);
        in.insert(in.begin() + static_cast<long>(at), chunk.begin(), chunk.end());
        break;
      }
      case 5: {  // splice: a prefix of this entry, then a suffix of the other
        size_t cut = below(in.size() + 1), from = below(other.size() + 1);
        in.resize(cut);
        in.insert(in.end(), other.begin() + static_cast<long>(from), other.end());
        break;
      }
      case 6:  // truncate
        in.resize(below(in.size() + 1));
        break;
      default: {  // insert a chunk of the other entry
        if (other.empty()) break;
        size_t from = below(other.size()), n = 1 + below(std::min<size_t>(other.size() - from, 64));
        size_t at = below(in.size() + 1);
        in.insert(in.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from),
                  other.begin() + static_cast<long>(from + n));
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
};

bool parse_u64(const char *s, uint64_t &out) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || end == s || *end) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t max_inputs = 50000, max_seconds = 20, seed = 1, max_len = 65536;
  if (const char *env = std::getenv("TOLVAN_MUTATE_SEED")) {
    if (!parse_u64(env, seed)) {
      std::fprintf(stderr, "mutate: bad TOLVAN_MUTATE_SEED '%s'\n", env);
      return 2;
    }
  }
  std::vector<std::string> folders, files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    uint64_t *dst = a == "--max-inputs"    ? &max_inputs
                    : a == "--max-seconds" ? &max_seconds
                    : a == "--seed"        ? &seed
                    : a == "--max-len"     ? &max_len
                                           : nullptr;
    if (dst) {
      if (i + 1 >= argc || !parse_u64(argv[i + 1], *dst)) {
        std::fprintf(stderr, "mutate: %s needs a number\n", a.c_str());
        return 2;
      }
      ++i;
      continue;
    }
    struct stat st;
    if (stat(a.c_str(), &st) != 0) {
      std::fprintf(stderr, "mutate: no such file or folder: %s\n", a.c_str());
      return 2;
    }
    (S_ISDIR(st.st_mode) ? folders : files).push_back(a);
  }
  if (folders.empty() && files.empty()) {
    std::fprintf(stderr,
                 "usage: %s <corpus-folder | input-file>... [--max-inputs N] [--max-seconds S] [--seed N] "
                 "[--max-len N]\n",
                 argv[0]);
    return 2;
  }

  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  install_crash_report();

  uint64_t index = 0;
  if (!files.empty()) {  // replay
    for (const auto &f : files) {
      Bytes b;
      if (!read_file(f, b)) {
        std::fprintf(stderr, "mutate: cannot read %s\n", f.c_str());
        return 2;
      }
      run_one(b, index++);
      std::fprintf(stderr, "mutate: ran %s (%zu bytes)\n", f.c_str(), b.size());
    }
    if (folders.empty()) return 0;
  }

  std::vector<Bytes> pool;
  for (const auto &d : folders) {
    if (!read_folder(d, pool)) {
      std::fprintf(stderr, "mutate: cannot read the corpus folder %s\n", d.c_str());
      return 2;
    }
  }
  const size_t seeds = pool.size();
  if (pool.empty()) pool.emplace_back();  // an empty corpus still gets mutated inputs

  auto t0 = std::chrono::steady_clock::now();
  auto elapsed_s = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  uint64_t seeds_run = 0;
  for (size_t i = 0; i < seeds; ++i, ++seeds_run) run_one(pool[i], index++);

  const size_t pool_cap = seeds + 512;
  Mutator m(seed, static_cast<size_t>(max_len));
  uint64_t mutated = 0;
  while (seeds_run + mutated < max_inputs) {
    if ((mutated & 63) == 0 && elapsed_s() >= static_cast<double>(max_seconds)) break;
    Bytes in = pool[m.below(pool.size())];
    m.mutate(in, pool[m.below(pool.size())]);
    run_one(in, index++);
    ++mutated;
    if (m.below(8) == 0) {  // keep some, so later inputs stack more changes
      if (pool.size() < pool_cap)
        pool.push_back(std::move(in));
      else
        pool[seeds + m.below(pool_cap - seeds)] = std::move(in);
    }
  }

  std::fprintf(stderr, "mutate: %" PRIu64 " inputs (%" PRIu64 " seeds, %" PRIu64 " mutated) in %.1f s, seed %" PRIu64 "\n",
               seeds_run + mutated, seeds_run, mutated, elapsed_s(), seed);
  if (seeds_run != seeds) return 1;
  if (mutated == 0 && max_inputs > seeds && max_seconds > 0) {
    std::fprintf(stderr, "mutate: no mutated input ran\n");
    return 1;
  }
  return 0;
}
