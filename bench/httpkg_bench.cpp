// Parse rate of the HTTP message parser on a typical control request, parsed
// whole and one byte at a time, printed beside http-parser on the same bytes
// in the same run. Figures only; nothing is asserted.
//   httpkg_bench [iterations]
#include <http_parser.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "httpkg.h"

namespace {

const std::string kRequest =
    "GET /qvc/connect/add?remote_peerid=QNAP-TS453-0123456789&aes=1&tunnels=15 HTTP/1.1\r\n"
    "Host: 127.0.0.1:16880\r\n"
    "User-Agent: TolvanHubdesk/5.1.0\r\n"
    "Accept: application/json\r\n"
    "Authorization: Basic YWRtaW46c2VjcmV0LXBhc3N3b3Jk\r\n"
    "Connection: close\r\n"
    "\r\n";

// Parses the request in pieces of `piece` bytes; returns whether it completed.
bool ours(httpkg_t *pkg, size_t piece) {
  httpkg_clear(pkg);
  for (size_t at = 0; at < kRequest.size(); at += piece) {
    size_t n = kRequest.size() - at < piece ? kRequest.size() - at : piece;
    if (httpkg_parse(pkg, kRequest.data() + at, static_cast<int>(n), nullptr, nullptr) != 0) return false;
  }
  return httpkg_parse_be_done(pkg) && httpkg_header(pkg, "authorization") != nullptr;
}

// http-parser with callbacks that copy the URL and headers, as a server would.
struct Copy {
  std::string url, field, value;
  int headers = 0;
  bool done = false;
};

int on_url(http_parser *p, const char *at, size_t n) {
  static_cast<Copy *>(p->data)->url.append(at, n);
  return 0;
}
int on_field(http_parser *p, const char *at, size_t n) {
  auto *c = static_cast<Copy *>(p->data);
  if (!c->value.empty()) {
    ++c->headers;
    c->field.clear();
    c->value.clear();
  }
  c->field.append(at, n);
  return 0;
}
int on_value(http_parser *p, const char *at, size_t n) {
  static_cast<Copy *>(p->data)->value.append(at, n);
  return 0;
}
int on_complete(http_parser *p) {
  static_cast<Copy *>(p->data)->done = true;
  return 0;
}

bool theirs(const http_parser_settings &s, Copy &c, size_t piece) {
  http_parser p;
  http_parser_init(&p, HTTP_REQUEST);
  c = Copy{};
  p.data = &c;
  for (size_t at = 0; at < kRequest.size(); at += piece) {
    size_t n = kRequest.size() - at < piece ? kRequest.size() - at : piece;
    if (http_parser_execute(&p, &s, kRequest.data() + at, n) != n) return false;
  }
  return c.done;
}

void line(const char *what, double ns, long iters) {
  double per_s = static_cast<double>(iters) / (ns / 1e9);
  std::printf("  %-26s %12.0f req/s %9.1f MB/s\n", what, per_s, per_s * static_cast<double>(kRequest.size()) / 1e6);
}

}  // namespace

int main(int argc, char **argv) {
  long iters = argc > 1 ? std::atol(argv[1]) : 200000;
  if (iters <= 0) iters = 200000;
  httpkg_t *pkg = httpkg_new();
  http_parser_settings s;
  http_parser_settings_init(&s);
  s.on_url = on_url;
  s.on_header_field = on_field;
  s.on_header_value = on_value;
  s.on_message_complete = on_complete;
  Copy copy;
  if (!ours(pkg, kRequest.size()) || !theirs(s, copy, kRequest.size())) {
    std::fprintf(stderr, "httpkg_bench: the request did not parse\n");
    return 1;
  }
  std::printf("control request of %zu bytes, %ld iterations each\n", kRequest.size(), iters);
  for (size_t piece : {kRequest.size(), size_t{1}}) {
    long bytewise_iters = piece == 1 ? iters / 10 : iters;
    bool ok = true;
    double a = bench::time_ns([&] {
      for (long i = 0; i < bytewise_iters; ++i) ok &= ours(pkg, piece);
    });
    double b = bench::time_ns([&] {
      for (long i = 0; i < bytewise_iters; ++i) ok &= theirs(s, copy, piece);
    });
    bench::keep(ok);
    std::printf("%s (%ld iterations):\n", piece == 1 ? "one byte at a time" : "whole", bytewise_iters);
    line("httpkg", a, bytewise_iters);
    line("http-parser (reference)", b, bytewise_iters);
    std::printf("  ratio httpkg/http-parser time %.2f\n", a / b);
  }
  httpkg_del(pkg);
  return 0;
}
