// Fuzz target: whole requests through the control server's receive step,
// cut into pieces at points taken from the input, with the handlers bound to
// a fake of the library. Input: a count byte (cuts, at most 8), that many
// 16-bit cut positions (little endian), then the request bytes. Every
// connection must give at most one reply, and a reply must be one well-formed
// HTTP response: status line, the server's headers, an exact Content-Length
// and, when there is a body, one JSON object. Anything else aborts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpsrv.h"
#include "support/fake_api.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_reply(const std::string &r) {
  check(r.compare(0, 9, "HTTP/1.1 ") == 0);
  int status = std::atoi(r.c_str() + 9);
  check(status >= 200 && status <= 599);
  size_t end = r.find("\r\n\r\n");
  check(end != std::string::npos);
  std::string head = r.substr(0, end + 2), body = r.substr(end + 4);
  check(head.find("\r\nServer: qvch.httpsrv/2.0.1\r\n") != std::string::npos);
  check(head.find("\r\nConnection: close\r\n") != std::string::npos);
  check(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos);
  if (status == 200) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    check(!j.is_discarded() && j.is_object() && j.contains("result"));
  } else {
    check(body.empty());
  }
  check((status == 401) == (head.find("\r\nWWW-Authenticate: Basic realm=\"qvp2p\"\r\n") != std::string::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool configured = [] {
    httpsrv_cred_t cred{};
    cred.set = 1;
    std::strcpy(cred.user, "admin");
    std::strcpy(cred.pass, "secret");
    cred.user_len = 5;
    cred.pass_len = 6;
    httpsrv_configure("127.0.0.1", 16880, 0, &cred);
    return true;
  }();
  (void)configured;
  if (size < 1) return 0;
  size_t ncuts = std::min<size_t>(data[0], 8);
  if (size < 1 + 2 * ncuts) return 0;
  const char *msg = reinterpret_cast<const char *>(data + 1 + 2 * ncuts);
  size_t n = size - 1 - 2 * ncuts;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < ncuts; ++i) cuts.push_back(std::min<size_t>(data[1 + 2 * i] | data[2 + 2 * i] << 8, n));
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(n);

  fake_api::reset();
  httpsrv_conn_t *c = httpsrv_conn_new("fuzz");
  check(c != nullptr);
  std::string replies;
  size_t from = 0;
  for (size_t to : cuts) {
    char out[4096];
    int got = httpsrv_feed(c, msg + from, static_cast<int>(to - from), out, sizeof out);
    check(got >= 0 && got < static_cast<int>(sizeof out));
    if (got > 0) {
      check(replies.empty());  // one reply per connection
      replies.assign(out, static_cast<size_t>(got));
    }
    from = to;
  }
  httpsrv_conn_del(c);
  if (!replies.empty()) check_reply(replies);
  return 0;
}
