// Fuzz target: the INI reader on any bytes, then lookups of every config key,
// the configuration record, and the address parser on every value found.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvch_cfg.h"
#include "qvch_ini.h"
#include "qvch_opts.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Runs one value through the lenient parser and then the strict one. The host is reset to null
// before each call, so the free afterwards releases the parser's copy or does nothing after a
// refusal.
void parse_addr(const char *v) {
  char *host = nullptr;
  int port = -1;
  if (qvch_parse_addr(v, "default.example", 443, &host, &port) == 0) {
    check(port >= 0 && port <= 65535);
    // A null host is accepted here. Any other host must be a part of the value and so cannot be
    // longer than it.
    if (host) check(std::strlen(host) <= std::strlen(v));
  } else {
    check(host == nullptr);
  }
  std::free(host);
  // The configuration's strict form: a whole port, or a refusal with a reason.
  for (int allow_zero : {0, 1}) {
    host = nullptr;
    port = -1;
    const char *why = nullptr;
    if (qvch_parse_config_addr(v, "default.example", 443, allow_zero, &host, &port, &why) == 0) {
      check(why == nullptr && port >= (allow_zero ? 0 : 1) && port <= 65535);
      // A blank value takes the default host.
      if (host) check(std::strlen(host) <= std::strlen(v) || std::strcmp(host, "default.example") == 0);
    } else {
      check(host == nullptr && port == -1 && why != nullptr && *why != '\0');
    }
    std::free(host);
  }
}

bool valid_id(const char *s, size_t max_len) {
  size_t n = std::strlen(s);
  // strspn gives the length of the leading run of allowed characters, so it equals n only when no
  // other character occurs.
  return n >= 1 && n <= max_len && std::strspn(s, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") == n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ini_t *ini = ini_load_mem(reinterpret_cast<const char *>(data), size);
  // A null result is allowed only for input above the size limit; malformed text within the limit
  // must still load.
  check(ini != nullptr || size > QVCH_INI_MAX_SIZE);
  if (ini == nullptr) return 0;

  static const char *const kKeys[][2] = {
      {"local", "peerid"}, {"local", "listen"}, {"local", "appgroup"}, {"local", "refresh"}, {"stun", "addr"},
      {"sip", "addr"},     {"sip", "tls"},      {"sip", "cert"},       {"sip", "pubkey"},    {"report", "addr"},
      {"report", "tls"},   {"report", "cert"},  {"log", "lev"},        {"log", "maxsize"},   {"log", "path"},
      {nullptr, "peerid"}, {"", "addr"}};
  for (const auto &k : kKeys) {
    const char *v = ini_get(ini, k[0], k[1]);
    if (v) {
      check(*v != '\0');  // empty values are never returned
      parse_addr(v);
    }
    int n = 0;
    // The count returned must be 1 for a value that exists, even one that is not a number, and 0
    // otherwise. What lands in n is not checked.
    check(ini_sget(ini, k[0], k[1], "%d", &n) == (v != nullptr));
  }

  // Every key written in the input, looked up in any section.
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  // At most 256 lines are tried, which bounds the work on an input made of many short lines.
  for (int lines = 0; lines < 256 && at < text.size(); ++lines) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(at, eol - at);
    at = eol + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // Both positions are inclusive, hence the + 1 in the length: " addr " gives b = 1, e = 4 and a
    // key of 4 characters.
    size_t b = key.find_first_not_of(" \t\r"), e = key.find_last_not_of(" \t\r");
    if (b == std::string::npos) continue;
    key = key.substr(b, e - b + 1);
    // c_str() would end such a key at its NUL and look up a different, shorter name.
    if (key.find('\0') != std::string::npos) continue;
    if (const char *v = ini_get(ini, nullptr, key.c_str())) parse_addr(v);
  }

  qvch_cfg_t cfg;
  char err[200];
  if (qvch_cfg_read(ini, &cfg, err, sizeof err) == 0) {
    check(cfg.listen_host && cfg.stun_host && cfg.sip_host);
    check(cfg.listen_port >= 0 && cfg.listen_port <= 65535);
    check(cfg.stun_port > 0 && cfg.stun_port <= 65535 && cfg.sip_port > 0 && cfg.sip_port <= 65535);
    check(cfg.report_host == nullptr || (cfg.report_port > 0 && cfg.report_port <= 65535));
    check(cfg.sip_tls == 0 || cfg.sip_tls == 1);
    check(cfg.report_tls == 0 || cfg.report_tls == 1);
    // A certificate may be present only when TLS is on.
    check(cfg.sip_tls == 1 || cfg.sip_cert == nullptr);
    check(cfg.refresh == 0 || cfg.refresh == 1);
    check(cfg.log_lev >= 0 && cfg.log_lev <= QVCH_LOG_OFF);
    check(cfg.log_maxsize >= QVCH_MIN_LOG_MAXSIZE);
    check(cfg.peerid == nullptr || valid_id(cfg.peerid, QVCH_MAX_PEERID));
    check(cfg.appgroup == nullptr || valid_id(cfg.appgroup, QVCH_MAX_APPGROUP));
    check(cfg.nwarn >= 0 && cfg.nwarn <= QVCH_MAX_WARN);
    for (int i = 0; i < cfg.nwarn; ++i) check(std::memchr(cfg.warn[i], '\0', QVCH_WARN_LEN) != nullptr);
  } else {
    // A refusal must leave a terminated message that starts with a bracket, and no host strings
    // behind.
    check(std::memchr(err, '\0', sizeof err) != nullptr && err[0] == '[');
    check(cfg.listen_host == nullptr && cfg.stun_host == nullptr && cfg.sip_host == nullptr);
  }
  // Runs after a failed read as well, so qvch_cfg_read has to leave cfg fit for freeing on either
  // result.
  qvch_cfg_free(&cfg);
  ini_free(ini);
  return 0;
}
