// Control-message framing: pack + read of a MakeCallReq through the packer
// and the frame reader with a handler, beside protobuf-c's own pack and
// unpack of the same message in the same run; then the reader on a stream of
// 64 frames cut at random points, beside the same stream read whole.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "pbp.h"

namespace {

// Keeps the parsed results in use so that the work cannot be optimized away. It is no frame count:
// a message with sequenceid 3 adds 2, one with sequenceid 4 adds 1.
long g_handled;

void on_makecall(void *, void *msg, void *, int) {
  g_handled += (long)static_cast<Tcpsession__MakeCallReq *>(msg)->sequenceid & 1;
  ++g_handled;
}

// ns is the time for all the frames together. For example, 200000 frames of 500 bytes in 1e9 ns
// give 200000 frames/s and 100 MB/s.
void rate(const char *what, double ns, long frames, size_t bytes_each) {
  const double s = ns / 1e9;
  std::printf("  %-40s %10.0f frames/s %8.1f MB/s\n", what, (double)frames / s,
              (double)frames * (double)bytes_each / s / 1e6);
}

}  // namespace

int main(int argc, char **argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  std::string sdp(600, 'c');
  uint8_t key[32] = {7};
  Tcpsession__SwapAuthInfo ai = TCPSESSION__SWAP_AUTH_INFO__INIT;
  ai.kcpconv = 0x12345678;
  ai.conveigen = 99;
  ai.kcpwnd = 512;
  ai.aesmode = 2;
  ai.aeskey = {sizeof key, key};
  ai.access_token = const_cast<char *>("access-token-0123456789");
  ai.tmver = 1;
  // The message only borrows its strings, key and authinfo from locals and literals of main, so it
  // is packed again and again but must not be given to the protobuf-c free function.
  Tcpsession__MakeCallReq mc = TCPSESSION__MAKE_CALL_REQ__INIT;
  mc.sequenceid = 1;
  mc.caller = const_cast<char *>("caller-peer-0001");
  mc.callee = const_cast<char *>("callee-peer-0002");
  mc.callersdp = sdp.data();
  mc.kcpconv = ai.kcpconv;
  mc.conveigen = ai.conveigen;
  mc.kcpwnd = ai.kcpwnd;
  mc.aeskey = ai.aeskey;
  mc.access_token = ai.access_token;
  mc.authinfo = &ai;
  // Registered before the first read, so each timed pass of the frame reader includes the handler
  // call.
  pbp_register_cmdhnd(QV_MAKECALL_REQ, on_makecall, nullptr);

  uint8_t *probe = nullptr;
  int frame_len = 0;
  // A trial pack to learn the frame size, which the MB/s figures and the reference buffer use.
  if (pbp_pack_MakeCallReq(&mc, &probe, &frame_len) != 0) return 1;
  std::free(probe);
  std::printf("MakeCallReq frame: %d bytes, %ld rounds\n", frame_len, n);

  const double ours = bench::time_ns([&] {
    for (long i = 0; i < n; ++i) {
      mc.sequenceid = (uint64_t)i;
      uint8_t *out;
      int len, left;
      pbp_pack_MakeCallReq(&mc, &out, &len);
      pbp_unpack_buf(nullptr, out, len, &left);
      // Each pack hands over a new buffer that the caller frees, so this side's time includes that
      // allocation.
      std::free(out);
    }
  });
  // Allocated once outside the timing; the reference packs into the same memory each round.
  std::vector<uint8_t> buf((size_t)frame_len);
  const double ref = bench::time_ns([&] {
    for (long i = 0; i < n; ++i) {
      mc.sequenceid = (uint64_t)i;
      size_t len = tcpsession__make_call_req__pack(&mc, buf.data());
      auto *m = tcpsession__make_call_req__unpack(nullptr, len, buf.data());
      g_handled += (long)m->sequenceid & 1;
      tcpsession__make_call_req__free_unpacked(m, nullptr);
    }
  });
  bench::report("pack + frame reader with handler", "protobuf-c pack+unpack", ours, ref, n);
  rate("pbp_pack_MakeCallReq + pbp_unpack_buf", ours, n, (size_t)frame_len);
  rate("protobuf-c alone", ref, n, (size_t)frame_len);

  // A stream of 64 frames, read whole and cut at random points.
  std::vector<uint8_t> stream;
  for (int i = 0; i < 64; ++i) {
    uint8_t *out;
    int len;
    mc.sequenceid = (uint64_t)i;
    pbp_pack_MakeCallReq(&mc, &out, &len);
    stream.insert(stream.end(), out, out + len);
    std::free(out);
  }
  // Keeps the frame total near n: 200000 gives 3125 rounds of 64, and fewer than 64 still gives
  // one round.
  const long rounds = n / 64 > 0 ? n / 64 : 1;
  // The fixed seed repeats the same cuts in each run, and drawing them here keeps the generator
  // out of the timed part.
  std::mt19937 rng(1);
  std::vector<size_t> cuts;
  for (long r = 0; r < rounds; ++r) cuts.push_back(rng() % stream.size());
  const double whole = bench::time_ns([&] {
    for (long r = 0; r < rounds; ++r) {
      int left;
      pbp_unpack_buf(nullptr, stream.data(), (int)stream.size(), &left);
    }
  });
  std::vector<uint8_t> pending;
  // The remainder is never longer than the stream, so the assign in the timed loop does not
  // reallocate.
  pending.reserve(stream.size());
  const double cut = bench::time_ns([&] {
    for (long r = 0; r < rounds; ++r) {
      // As a caller does: read what came, keep the rest, append the next part.
      size_t at = cuts[(size_t)r];
      int left;
      pbp_unpack_buf(nullptr, stream.data(), (int)at, &left);
      // left is the unread tail of the first part, so the second read starts there. With a cut at
      // 1000 and 300 bytes left, it starts at offset 700 and sees the broken frame whole.
      pending.assign(stream.begin() + (long)(at - (size_t)left), stream.end());
      pbp_unpack_buf(nullptr, pending.data(), (int)pending.size(), &left);
    }
  });
  bench::report("64-frame stream cut at a random point", "read whole", cut, whole, rounds * 64);
  rate("reader, cut stream", cut, rounds * 64, (size_t)frame_len);
  rate("reader, whole stream", whole, rounds * 64, (size_t)frame_len);
  bench::keep(g_handled);
  return 0;
}
