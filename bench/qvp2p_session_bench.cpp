// Peer sessions: contexts created and destroyed per second, and resident
// memory per session with a transport block of window 128 and 512, made
// through the tunnel-manager fake; beside them, in the same run, the bare
// transport's ikcp_create and ikcp_release.
//
//   qvp2p_session_bench [--seconds S] [--sessions N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coctx.h"
#include "pidpool.h"
#include "tm_fake.h"

namespace {

using clk = std::chrono::steady_clock;

// The second field of statm is the resident size in pages: 1000 pages of 4096 bytes are 4096000
// bytes. Gives 0 if the file cannot be opened or parsed.
long resident_bytes() {
  long pages = 0, res = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &pages, &res) != 2) res = 0;
  fclose(f);
  return res * sysconf(_SC_PAGESIZE);
}

void done_rec(qvtp_connect_rec_t &r) { notice_init_handle(&r.notice); }

// Fills a connect record, makes the call and returns the result from its notice; callers take 0 as
// success.
int connect(const char *peer) {
  qvtp_connect_rec_t r{};
  r.remote_peerid = peer;
  r.access_token = "token";
  r.timeout = 10;
  // The same cipher settings as the bare side uses: mode 2, a 256-bit (32-byte) key, 12-byte IV,
  // no AAD and a 16-byte tag.
  r.aes_mode = 2, r.aes_key_bits = 256, r.iv_size = 12, r.aad_size = 0, r.tag_size = 16;
  done_rec(r);
  qvtp_connect(&r);
  notice_uninit_handle(&r.notice);
  return r.notice.result;
}

void destroy(const char *peer) {
  qvtp_peer_rec_t r{peer, {}};
  notice_init_handle(&r.notice);
  qvtp_destroy(&r);
  notice_uninit_handle(&r.notice);
}

// Each session is destroyed before the next is made, so the 64 ids can be used again in every
// batch. The clock is read once per batch, and a failed connect aborts instead of giving a false
// rate.
double sessions_per_s(double seconds, int wnd) {
  // Shared state of the fake, so it has to be set before the connects that should use this window.
  tmfake::g.kcp_wnd = wnd;
  long n = 0;
  auto end = clk::now() + std::chrono::duration<double>(seconds);
  auto t0 = clk::now();
  while (clk::now() < end) {
    for (int i = 0; i < 64; ++i, ++n) {
      std::string id = "bench-" + std::to_string(i);
      if (connect(id.c_str()) != 0) std::abort();
      destroy(id.c_str());
    }
    coctx_reap();  // the next pass of the loop
  }
  return (double)n / std::chrono::duration<double>(clk::now() - t0).count();
}

// The same batches of 64 as sessions_per_s, with the transport calls alone.
double bare_per_s(double seconds, int wnd) {
  uint8_t key[32] = {1, 2, 3};
  long n = 0;
  auto end = clk::now() + std::chrono::duration<double>(seconds);
  auto t0 = clk::now();
  while (clk::now() < end) {
    for (int i = 0; i < 64; ++i, ++n) {
      ikcp_t *k = ikcp_create(1, wnd, nullptr, key, 32, 16);
      ikcp_set_aes_auth(k, 2, 12, 0, 16);
      ikcp_release(k);
    }
  }
  return (double)n / std::chrono::duration<double>(clk::now() - t0).count();
}

// Holds all the sessions at once under distinct ids and divides the growth by their number: 64 MB
// more for 32 sessions is 2 MB each. Only touched pages count, and memory the allocator kept from
// earlier rows can be reused without showing as growth.
double session_bytes(int count, int wnd) {
  tmfake::g.kcp_wnd = wnd;
  long before = resident_bytes();
  for (int i = 0; i < count; ++i)
    if (connect(("mem-" + std::to_string(i)).c_str()) != 0) std::abort();
  // Has to be read before the destroys below, while every session is still alive.
  long after = resident_bytes();
  for (int i = 0; i < count; ++i) destroy(("mem-" + std::to_string(i)).c_str());
  coctx_reap();
  return (double)(after - before) / count;
}

double bare_bytes(int count, int wnd) {
  uint8_t key[32] = {1, 2, 3};
  std::vector<ikcp_t *> ks;
  long before = resident_bytes();
  for (int i = 0; i < count; ++i) ks.push_back(ikcp_create(1, wnd, nullptr, key, 32, 16));
  long after = resident_bytes();
  for (ikcp_t *k : ks) ikcp_release(k);
  return (double)(after - before) / count;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 1;
  int count = 32;
  // Arguments are taken in pairs of name and value; an unknown name is skipped with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--sessions")) count = atoi(argv[i + 1]);
  }
  // All the sessions live at the same time, so the count may not exceed the pool. A value out of
  // range falls back to 32 and is not clamped.
  if (count < 1 || count > QVP_PID_POOL_SIZE) count = 32;
  if (pctx_sets_init() != 0) return 1;
  tmfake::g.block_at_start = true;
  std::printf("%-44s %14s %14s\n", "", "session", "bare block");
  for (int wnd : {128, 512}) {
    double s = sessions_per_s(seconds, wnd), b = bare_per_s(seconds, wnd);
    std::printf("create+destroy per second, window %-4d      %14.0f %14.0f\n", wnd, s, b);
  }
  for (int wnd : {128, 512}) {
    double s = session_bytes(count, wnd), b = bare_bytes(count, wnd);
    std::printf("resident MB each (%3d at once), window %-4d %14.2f %14.2f\n", count, wnd, s / 1e6, b / 1e6);
    // Scaled from the measured average, not measured: 2.5 MB each gives 320 MB.
    std::printf("  -> 128 sessions, window %-4d               %14.2f MB\n", wnd, s * 128 / 1e6);
  }
  pctx_sets_uninit();
  tmfake::reset();
  return 0;
}
