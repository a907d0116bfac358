// config.ini read into a checked record (see qvch_cfg.h).
#include "qvch_cfg.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "qvch_opts.h"

namespace {

// Turns the parsed config.ini into a qvch_cfg_t whose values are checked and whose gaps are filled
// with defaults. qvch_cfg_read sets the defaults, then runs a chain of Reader calls that each look
// up one key, test it and store it; the first refusal writes err and ends the chain. Settings that
// cannot be refused are taken afterwards, and doubtful but usable ones become warnings inside the
// record. Host names are allocated copies owned by the record, while the other texts stay in the
// ini_t.
constexpr size_t kShownValue = 64;  // bytes of a refused value quoted in err

// Spelled out as ASCII ranges so that the locale cannot let other letters in.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The limit is tested only while characters remain: with max_len 63, a text of 63 passes and the
// 64th character is refused. An empty text is refused by the last line.
bool valid_id(const char *s, size_t max_len) {
  size_t n = 0;
  for (; s[n]; ++n)
    if (n >= max_len || !is_id_char(s[n])) return false;
  return n > 0;
}

// Compares without regard to ASCII case, as host names do, so "SIP.qvp2p.invalid" still counts as
// the built-in host.
bool same_host(const char *a, const char *b) {
  for (;; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Optional sign, decimal digits within int, then optionally blanks and a note
// that begins with "#" or ";".
bool parse_int(const char *s, int *out) {
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  if (*s < '0' || *s > '9') return false;
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // Checked at each digit, so v cannot overflow however long the text is. The bound is one above
    // INT_MAX to let 2147483648 through for a minus sign; the test after the loop refuses it
    // without one.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (!neg && v > INT_MAX) return false;
  while (*s == ' ' || *s == '\t') ++s;
  // "3 # note" gives 3, while "80x" is refused. *out is written only after this test, so a refused
  // text leaves the default alone.
  if (*s != '\0' && *s != '#' && *s != ';') return false;
  *out = static_cast<int>(neg ? -v : v);
  return true;
}

// Works on the caller's record and err buffer and owns nothing. Its checking methods return true
// for a missing key and false only through refuse, which lets qvch_cfg_read join them with &&.
class Reader {
 public:
  Reader(const ini_t *ini, qvch_cfg_t *cfg, char *err, int errlen) : ini_(ini), cfg_(cfg), err_(err), errlen_(errlen) {}

  const char *get(const char *sec, const char *key) const { return ini_get(ini_, sec, key); }

  // Writes "[sec] key = value: why" into err; always false.
  bool refuse(const char *sec, const char *key, const char *value, const char *why) {
    if (err_ == nullptr || errlen_ <= 0) return false;
    // Room for 64 quoted bytes, the three dots and the NUL. A value of exactly 64 bytes is shown
    // whole, without dots.
    char shown[kShownValue + 4];
    size_t n = 0;
    for (; value && value[n] && n < kShownValue; ++n) {
      unsigned char c = static_cast<unsigned char>(value[n]);
      // Bytes outside printable ASCII become "?", so a value cannot send control codes to the
      // terminal through the error text.
      shown[n] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    shown[n] = '\0';
    if (value && value[n]) std::strcat(shown, "...");
    std::snprintf(err_, static_cast<size_t>(errlen_), "[%s] %s = %s: %s", sec, key, shown, why);
    return false;
  }

  void warn(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Further warnings are dropped. One read can produce at most four, which is QVCH_MAX_WARN:
    // clear sip, one for report, maxsize and built-in hosts; a new kind of warning needs a larger
    // limit.
    if (cfg_->nwarn >= QVCH_MAX_WARN) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(cfg_->warn[cfg_->nwarn++], QVCH_WARN_LEN, fmt, ap);
    va_end(ap);
  }

  bool integer(const char *sec, const char *key, int *out) {
    const char *v = get(sec, key);
    if (v == nullptr) return true;  // *out keeps its default
    if (!parse_int(v, out)) return refuse(sec, key, v, "not a whole number");
    return true;
  }

  bool flag(const char *sec, const char *key, int *out) {
    const char *v = get(sec, key);
    if (v == nullptr) return true;
    int t = 0;
    // Uses a local, so a number such as 2, which parses but is refused, never reaches *out.
    if (!parse_int(v, &t) || (t != 0 && t != 1)) return refuse(sec, key, v, "must be 0 or 1");
    *out = t;
    return true;
  }

  // tls of a server; in_use: the server is configured (only then does 0 warn).
  bool tls(const char *sec, bool in_use, int *out) {
    const char *v = get(sec, "tls");
    if (v == nullptr) return true;
    int t = 0;
    if (!parse_int(v, &t) || (t != 0 && t != 1)) return refuse(sec, "tls", v, "must be 0 or 1");
    *out = t;
    if (t == 0 && in_use) warn("[%s] tls = 0: session keys and access tokens travel in clear", sec);
    return true;
  }

  bool id(const char *sec, const char *key, size_t max_len, const char **out) {
    const char *v = get(sec, key);
    if (v == nullptr) return true;
    if (!valid_id(v, max_len)) {
      char why[96];
      std::snprintf(why, sizeof why, "must be 1 to %zu characters of A-Z a-z 0-9 . _ -", max_len);
      return refuse(sec, key, v, why);
    }
    *out = v;
    return true;
  }

  // An address that must name a host and a port from 1 to 65535 (or 0, a port
  // the system picks, when zero_ok).
  bool server(const char *sec, const char *key, const char *def_host, int def_port, bool zero_ok, char **host,
              int *port) {
    // A missing key is not a special case: the null goes to the parser together with the defaults.
    // The host is stored straight into the record, so a later refusal frees it through
    // qvch_cfg_free.
    const char *v = get(sec, key);
    const char *why = nullptr;
    if (qvch_parse_config_addr(v, def_host, def_port, zero_ok, host, port, &why) != 0)
      return refuse(sec, key, v, why);
    if (*host == nullptr) return refuse(sec, key, v, "no host");
    return true;
  }

  // Port 0, or no port at all, leaves the report server unset.
  bool report_server() {
    const char *v = get("report", "addr");
    if (v == nullptr) return true;
    char *host = nullptr;
    int port = 0;
    const char *why = nullptr;
    if (qvch_parse_config_addr(v, nullptr, 0, 1, &host, &port, &why) != 0) return refuse("report", "addr", v, why);
    // The default port 0 and zero_ok let an address without a port parse, and it ends here instead
    // of being refused. The host is freed because it was never put into the record.
    if (host == nullptr || port == 0) {
      std::free(host);
      warn("[report] addr: no host or no port, so reports go to the signalling server");
      return true;
    }
    cfg_->report_host = host;
    cfg_->report_port = port;
    return true;
  }

 private:
  const ini_t *ini_;
  qvch_cfg_t *cfg_;
  char *err_;
  int errlen_;
};

}  // namespace

extern "C" {

int qvch_cfg_read(const ini_t *ini, qvch_cfg_t *cfg, char *err, int errlen) {
  if (cfg == nullptr) return -1;
  // Clears without freeing, so a record that was filled before must go through qvch_cfg_free
  // first. The null hosts also make the clean-up after an early refusal valid.
  std::memset(cfg, 0, sizeof *cfg);
  if (err && errlen > 0) err[0] = '\0';
  cfg->sip_tls = 1;
  cfg->report_tls = 1;
  cfg->log_lev = QVCH_DEFAULT_LOG_LEV;
  cfg->log_maxsize = QVCH_DEFAULT_LOG_MAXSIZE;
  cfg->log_path = QVCH_DEFAULT_LOG_PATH;
  Reader r(ini, cfg, err, errlen);

  // The order counts: report_server must run before the tls check of [report], whose in_use
  // argument reads the report_host it sets. Evaluation stops at the first false, so err describes
  // the first refused key.
  bool ok = r.id("local", "peerid", QVCH_MAX_PEERID, &cfg->peerid) &&
            r.server("local", "listen", QVCH_DEFAULT_LISTEN_HOST, QVCH_DEFAULT_LISTEN_PORT, true,
                     &cfg->listen_host, &cfg->listen_port) &&
            r.id("local", "appgroup", QVCH_MAX_APPGROUP, &cfg->appgroup) &&
            r.integer("local", "refresh", &cfg->refresh) && r.flag("local", "allow_remote", &cfg->allow_remote) &&
            r.server("stun", "addr", QVCH_DEFAULT_STUN_HOST, QVCH_DEFAULT_STUN_PORT, false, &cfg->stun_host,
                     &cfg->stun_port) &&
            r.server("sip", "addr", QVCH_DEFAULT_SIP_HOST, QVCH_DEFAULT_SIP_PORT, false, &cfg->sip_host,
                     &cfg->sip_port) &&
            r.tls("sip", true, &cfg->sip_tls) && r.report_server() &&
            r.tls("report", cfg->report_host != nullptr, &cfg->report_tls) &&
            r.integer("log", "lev", &cfg->log_lev) && r.integer("log", "maxsize", &cfg->log_maxsize);
  if (!ok) {
    qvch_cfg_free(cfg);
    return -1;
  }
  // Any whole number other than 0 turns refresh on, so 2 is stored as 1, whereas allow_remote = 2
  // is refused.
  cfg->refresh = cfg->refresh != 0;
  // With TLS off the cert key is not even looked up, so a wrong path there cannot stop the start.
  if (cfg->sip_tls) cfg->sip_cert = r.get("sip", "cert");
  cfg->sip_pubkey = r.get("sip", "pubkey");
  cfg->authfile = r.get("local", "authfile");
  if (cfg->report_host && cfg->report_tls) cfg->report_cert = r.get("report", "cert");
  // A level out of range is not refused: -1 and 7 both switch the log off.
  if (cfg->log_lev < 0 || cfg->log_lev > 4) cfg->log_lev = QVCH_LOG_OFF;
  if (cfg->log_maxsize < QVCH_MIN_LOG_MAXSIZE) {
    r.warn("[log] maxsize = %d: raised to %d", cfg->log_maxsize, QVCH_MIN_LOG_MAXSIZE);
    cfg->log_maxsize = QVCH_MIN_LOG_MAXSIZE;
  }
  if (const char *path = r.get("log", "path")) cfg->log_path = path;

  // Both hosts are non-null here, as server refuses an address without one; same_host relies on
  // that.
  bool stun_builtin = same_host(cfg->stun_host, QVCH_DEFAULT_STUN_HOST);
  bool sip_builtin = same_host(cfg->sip_host, QVCH_DEFAULT_SIP_HOST);
  if (stun_builtin && sip_builtin)
    r.warn("[stun] and [sip] addr: the built-in hosts %s and %s never resolve; name real servers",
           QVCH_DEFAULT_STUN_HOST, QVCH_DEFAULT_SIP_HOST);
  else if (stun_builtin || sip_builtin)
    r.warn("[%s] addr: the built-in host %s never resolves; name a real server", stun_builtin ? "stun" : "sip",
           stun_builtin ? QVCH_DEFAULT_STUN_HOST : QVCH_DEFAULT_SIP_HOST);
  return 0;
}

// Frees only the four hosts, since the other texts belong to the ini_t. Setting them to null makes
// a second call harmless.
void qvch_cfg_free(qvch_cfg_t *cfg) {
  if (cfg == nullptr) return;
  for (char **h : {&cfg->listen_host, &cfg->stun_host, &cfg->sip_host, &cfg->report_host}) {
    std::free(*h);
    *h = nullptr;
  }
}

}  // extern "C"
