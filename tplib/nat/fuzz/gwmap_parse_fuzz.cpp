// Gateway answers on arbitrary bytes: the first byte chooses the reader, the
// rest is the answer.
//   0 SSDP answer from 192.168.1.1      3 SOAP AddPortMapping answer
//   1 device description (service)      4 NAT-PMP answer to a TCP request
//   2 HTTP response (bit 0x80: closed)  5 routing table lines
// Seeds: the captured miniupnpd answers and route tables in corpus/gwmap.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nat_internal.h"

namespace {

// The route-table reader takes a path: a memory file stands in.
int route_fd() {
  static int fd = memfd_create("gwmap_route", 0);
  return fd;
}

void route_table(const uint8_t *d, size_t n) {
  int fd = route_fd();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, d, n, 0) != static_cast<ssize_t>(n)) return;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  gw_set_route_path(path.c_str());
  uint32_t ip = 0;
  yk_dev_get_default_gateway(&ip);
  gw_set_route_path(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  // A copy of exactly the answer's size, so that reads past it are caught.
  std::vector<char> in(data + 1, data + size);
  const char *p = in.empty() ? nullptr : in.data();
  int n = static_cast<int>(in.size());
  switch (sel & 0x7f) {
    case 0: {
      char loc[256];
      const char *why = nullptr;
      qvssdp_discover_parse(p ? p : "", n, 0x0101A8C0u, loc, sizeof loc, &why);
      break;
    }
    case 1: {
      char svc[128], ctrl[4096];
      qvsoap_parse_control_url(p, n, svc, sizeof svc, ctrl, sizeof ctrl);
      break;
    }
    case 2:
    case 3: {
      std::vector<char> body(65536);
      int status = 0, blen = 0;
      int r = gw_http_response(p ? p : "", n, sel & 0x80, &status, body.data(), static_cast<int>(body.size()), &blen);
      if (r == 1 && (sel & 0x7f) == 3) {
        int err = 0;
        qvsoap_add_result(status, body.data(), blen, &err);
      }
      break;
    }
    case 4: {
      uint16_t eport = 0;
      uint32_t lifetime = 0;
      natpmp_check_answer(reinterpret_cast<const uint8_t *>(p), n, 2, 40001, &eport, &lifetime);
      break;
    }
    case 5:
      route_table(data + 1, size - 1);
      break;
    default:
      break;
  }
  return 0;
}
