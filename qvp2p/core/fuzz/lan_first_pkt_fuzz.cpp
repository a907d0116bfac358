// Fuzz target of the LAN kind's first read: the input (after its first
// byte) arrives on a socket pair in two writes cut at a point taken from the
// first byte, and the first read runs after each. A dispatched checking
// request must have been whole, and whatever follows it stays unread.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "pbp.h"
#include "tunnel_lan.h"

namespace {

int g_calls = 0;
void on_req(void *, void *msg, void *, int) {
  if (!msg) abort();
  g_calls++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  size_t cut = 1 + (size > 1 ? data[0] % (size - 1 + 1) : 0);
  if (cut > size) cut = size;
  int fd[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 0;
  pbp_register_cmdhnd(QV_LANCHECKING_REQ, on_req, nullptr);
  g_calls = 0;
  int r = 0;
  if (cut > 1 && write(fd[1], data + 1, cut - 1) < 0) abort();
  r = lan_first_read(fd[0], nullptr, QV_LANCHECKING_REQ, 1);
  if (r == 0 && cut < size) {
    if (write(fd[1], data + cut, size - cut) < 0) abort();
    r = lan_first_read(fd[0], nullptr, QV_LANCHECKING_REQ, 1);
  }
  if (r != 1 && g_calls != 0) abort();
  if (g_calls > 1) abort();
  pbp_register_cmdhnd(QV_LANCHECKING_REQ, nullptr, nullptr);
  close(fd[0]);
  close(fd[1]);
  return 0;
}
