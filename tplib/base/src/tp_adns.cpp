// Asynchronous DNS resolver and cache. See tp_adns.h.
#include "tp_adns.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ct_clock.h"
#include "dns_codec.h"
#include "sock.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "tpconn.h"
#include "yk_util.h"

namespace {

constexpr auto rlx = std::memory_order_relaxed;
constexpr int k_packet_size = 5120;  // message record for encoding and decoding
constexpr int k_query_size = 2048;   // largest query datagram

// The built-in resolvers. Tests and a later configuration replace them with
// tp_adns_set_servers.
const char *const g_dns_servers[] = {"8.8.8.8", "1.1.1.1"};

std::mutex s_servers_lock;
std::vector<ipaddr_t> s_servers;  // empty: the built-in list
std::atomic<int> s_time_limit_ms{TP_ADNS_TIME_LIMIT_MS};

std::vector<ipaddr_t> current_servers() {
  std::lock_guard<std::mutex> g(s_servers_lock);
  if (!s_servers.empty()) return s_servers;
  std::vector<ipaddr_t> v;
  for (const char *ip : g_dns_servers) {
    ipaddr_t a{};
    sock_set_addr4(&a, ip, 53);
    v.push_back(a);
  }
  return v;
}

enum class req_state : int { asking, delivering, done };

// The query's state, owned by its handle.
struct adns_req_t {
  uint16_t id;
  uint16_t qtype;  // always 1 (A)
  char *domain;
  tp_adns_cb cb;
  void *user_data;
  char *alias;     // the last CNAME target seen
  int n_results;
  tp_adns_result_t results[TP_ADNS_MAX_RESULTS];
  // Not part of the answer: the resolvers asked, and where the query stands.
  std::vector<ipaddr_t> servers;
  req_state state;
};

void req_free(adns_req_t *r) {
  if (!r) return;
  free(r->domain);
  free(r->alias);
  delete r;
}

const char *nm(const tphnd_t *h) { return h->name ? h->name : ""; }

std::string cache_key(const char *domain) { return std::string("ADC_DOMAIN_") + domain; }

// Cache entries are referenced from the settings store, which never frees
// pointers; they stay reachable here for the life of the process.
std::deque<std::unique_ptr<adc_entry_t>> &entry_pool() {
  static std::deque<std::unique_ptr<adc_entry_t>> pool;
  return pool;
}

void add_ipv4(adns_req_t *r, uint32_t addr) {
  if (r->n_results >= TP_ADNS_MAX_RESULTS) return;
  tp_adns_result_t &res = r->results[r->n_results++];
  memset(&res, 0, sizeof res);
  memcpy(res.address, &addr, 4);
}

void take_from_cache(adns_req_t *r, bool force) {
  int n = 0;
  const uint32_t *ips = adc_pull_cache_force(r->domain, &n, force ? 1 : 0);
  for (int i = 0; ips && i < n; ++i) add_ipv4(r, ips[i]);
}

// Calls back once. The callback may destroy the handle, so it comes last and
// gets a copy of the results that outlives the query.
void deliver(tphnd_t *h, adns_req_t *r) {
  r->state = req_state::done;
  tp_adns_result_t out[TP_ADNS_MAX_RESULTS];
  int n = r->n_results;
  memcpy(out, r->results, sizeof(tp_adns_result_t) * (size_t)n);
  tp_adns_cb cb = r->cb;
  void *ud = r->user_data;
  cb(h, n, n > 0 ? out : nullptr, ud);
}

// Ends a query that was asked over the network: stop watching the socket,
// fall back to an expired cache entry when nothing was found, call back.
void finish(tphnd_t *h, adns_req_t *r) {
  tpconn_info_stop_ioevent(h);
  tpconn_info_stop_crond_timer(h);
  if (r->n_results == 0) take_from_cache(r, true);
  deliver(h, r);
}

// The 0 ms timer of literals, cache hits and the system resolver, and the
// time limit of a query asked over the network.
void on_timer(et_t *, int, void *user_data, uint32_t) {
  auto *h = static_cast<tphnd_t *>(user_data);
  auto *r = static_cast<adns_req_t *>(h->priv);
  if (!r || r->state == req_state::done) return;
  if (r->state == req_state::delivering) {
    deliver(h, r);
    return;
  }
  TPLOG(LOGLEV_WARN, "name:%s, fd:%d, query dns:%s failed, events=%d", nm(h), h->fd, r->domain, ET_TIMEOUT);
  finish(h, r);
}

bool from_a_server(const adns_req_t *r, const ipaddr_t &from) {
  for (const ipaddr_t &s : r->servers)
    if (!from.is_ipv6 && !s.is_ipv6 && from.address.ipv4 == s.address.ipv4 && from.port == s.port) return true;
  return false;
}

void read_records(adns_req_t *r, dns_packet_t *p) {
  for (int section = DNS_SECTION_ANSWER; section <= DNS_SECTION_OPTION; ++section) {
    int count = 0;
    dns_rrs_t *rrs = dns_get_rrs_start(p, section, &count);
    if (!rrs) break;  // the walk stops at the first empty section
    for (; rrs; rrs = dns_get_rrs_next(p, rrs)) {
      char name[DNS_MAX_NAME_LEN + 3];
      uint32_t ttl = 0;
      if (section != DNS_SECTION_OPTION && rrs->type == DNS_TYPE_CNAME) {
        char target[DNS_MAX_NAME_LEN + 3];
        if (dns_get_CNAME(rrs, name, sizeof name, &ttl, target, sizeof target) != 0) continue;
        char *copy = yk_strdup(target);
        if (!copy) continue;
        free(r->alias);
        r->alias = copy;
        TPLOG(LOGLEV_TRACE, "domain:%s, cname %s -> %s", r->domain, name, target);
      } else if (section != DNS_SECTION_OPTION && rrs->type == DNS_TYPE_A) {
        uint8_t a[4];
        if (dns_get_A(rrs, name, sizeof name, &ttl, a) != 0) continue;
        if (yk_strs_are_same(name, r->domain) != 0 && (!r->alias || yk_strs_are_same(name, r->alias) != 0))
          continue;
        uint32_t addr;
        memcpy(&addr, a, 4);
        add_ipv4(r, addr);
        TPLOG(LOGLEV_TRACE, "domain:%s, a %s -> %u.%u.%u.%u", r->domain, name, a[0], a[1], a[2], a[3]);
      } else {
        TPLOG(LOGLEV_TRACE, "domain:%s, section %d, type %d skipped", r->domain, section, (int)rrs->type);
      }
    }
  }
}

void on_socket(et_t *, int fd, void *user_data, uint32_t event) {
  auto *h = static_cast<tphnd_t *>(user_data);
  auto *r = static_cast<adns_req_t *>(h->priv);
  if (!r || r->state != req_state::asking) return;
  if (event == ET_ERROR) {
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, query dns:%s failed, events=%d", nm(h), h->fd, r->domain, (int)event);
    finish(h, r);
    return;
  }
  if (event != ET_READ) {
    TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, event %d ignored", nm(h), h->fd, (int)event);
    return;
  }
  uint8_t buf[TP_ADNS_RECV_SIZE];
  ipaddr_t from{};
  int len = 0, err = 0;
  if (sock_recvfrom2(fd, buf, sizeof buf, &from, &len, &err) != 0) {
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, recvfrom failed, errno=%d", nm(h), h->fd, err);
    return;
  }
  // Only an answer from a resolver asked, carrying the query's id, counts.
  // Anything else is dropped and does not move the time limit.
  if (!from_a_server(r, from) || len < 2 || (uint16_t)((buf[0] << 8) | buf[1]) != r->id) {
    char fb[SOCK_ADDR_STRLEN];
    TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, datagram of %d bytes from %s ignored", nm(h), h->fd, len,
          sock_addr_to_string(&from, fb, sizeof fb));
    return;
  }
  auto pkt_mem = std::make_unique<uint64_t[]>(k_packet_size / sizeof(uint64_t));
  auto *p = reinterpret_cast<dns_packet_t *>(pkt_mem.get());
  if (dns_decode(p, k_packet_size, buf, len) != 0) {
    TPLOG(LOGLEV_WARN, "decode failed, inpacket[%d]", len);
    return;
  }
  if (p->head.qr != 1) {
    TPLOG(LOGLEV_WARN, "message type error.");
    return;
  }
  if (p->head.rcode != 0 && p->head.rcode != 3) {
    TPLOG(LOGLEV_WARN, "inquery failed, %s, rcode = %d, id = %d", r->domain, (int)p->head.rcode,
          (int)p->head.id);
    return;
  }
  read_records(r, p);
  uint32_t ips[TP_ADNS_MAX_RESULTS];
  for (int i = 0; i < r->n_results; ++i) memcpy(&ips[i], r->results[i].address, 4);
  adc_push_cache(r->domain, ips, r->n_results, ADC_LIFETIME_S);
  finish(h, r);
}

// Encodes the query and sends it to every resolver; true when at least one
// datagram went out.
bool send_query(tphnd_t *h, adns_req_t *r) {
  auto pkt_mem = std::make_unique<uint64_t[]>(k_packet_size / sizeof(uint64_t));
  auto *p = reinterpret_cast<dns_packet_t *>(pkt_mem.get());
  dns_head_t head{};
  head.id = r->id;
  head.rd = 1;
  uint8_t out[k_query_size];
  int n = -1;
  if (dns_packet_init(p, k_packet_size, &head) == 0 && dns_add_domain(p, r->domain, r->qtype, DNS_CLASS_IN) == 0) {
    dns_set_OPT_payload_size(p, TP_ADNS_PAYLOAD_SIZE);
    n = dns_encode(out, sizeof out, p);
  }
  if (n <= 0) {
    TPLOG(LOGLEV_WARN, "encode query failed.");
    return false;
  }
  if (n > k_query_size) {
    TPLOG(LOGLEV_WARN, "size is invalid.");
    return false;
  }
  bool any = false;
  for (const ipaddr_t &s : r->servers) {
    int sent = 0, err = 0;
    if (sock_sendto2(h->fd, out, n, &s, &sent, &err) == 0) {
      any = true;
      continue;
    }
    char ip[SOCK_IPV6_STRLEN];
    char eb[SOCK_STRERR_LEN];
    // sock_strerr gives "<errno>,<text>", which fills both conversions.
    TPLOG(LOGLEV_WARN, "sendto %s buf[%d] failed, domain:%s, errno=%s", sock_addr_get_ip(&s, ip), n, r->domain,
          sock_strerr(err, eb));
  }
  return any;
}

bool parse_literal(adns_req_t *r) {
  if (strchr(r->domain, ':')) {
    struct in6_addr a6;
    if (sock_valid_ip6str(r->domain, &a6) != 1) return false;
    tp_adns_result_t &res = r->results[0];
    res.is_ipv6 = 1;
    memcpy(res.address, &a6, 16);
    r->n_results = 1;
    return true;
  }
  uint32_t a4 = 0;
  if (!yk_valid_ipv4str(r->domain) || yk_str_to_ipv4n(r->domain, &a4) != 0) return false;
  add_ipv4(r, a4);
  return true;
}

// The last resort when no datagram could be sent. Blocks the worker.
int ask_system(adns_req_t *r) {
  ipaddr_t a{};
  if (sock_dns_resolve(r->domain, "443", &a) != 0) return -1;
  TPLOG(LOGLEV_WARN, "domain:%s query sys.dns, ip=%u", r->domain, (unsigned)a.address.ipv4);
  add_ipv4(r, a.address.ipv4);
  return 0;
}

// Starts the work of a new query; 0 or the failing step's result. On failure
// the caller releases the handle (which closes the socket).
int start(tphnd_t *h, adns_req_t *r) {
  if (parse_literal(r)) {
    r->state = req_state::delivering;
    return tpconn_info_start_crond_timer(h, on_timer, 0);
  }
  take_from_cache(r, false);
  if (r->n_results > 0) {
    r->state = req_state::delivering;
    return tpconn_info_start_crond_timer(h, on_timer, 0);
  }

  int fd = -1;
  int ret = sock_udp_create(nullptr, 0, &fd);
  if (ret != 0) return ret;
  ret = tpconn_info_start_ioevent(h, fd, on_socket);  // the handle owns fd from here
  if (ret != 0) return ret;
  r->state = req_state::asking;
  if (send_query(h, r)) {
    // An absolute limit from the send: datagrams that are not the answer do
    // not extend it.
    int limit = s_time_limit_ms.load(rlx);
    return tpconn_info_start_crond_timer(h, on_timer, limit);
  }

  // No resolver could be reached: the socket is of no use any more.
  tpconn_info_stop_ioevent(h);
  int old = h->fd;
  tpconn_fd_store(h, -1);
  sock_close_fd(old);
  ret = ask_system(r);
  if (ret != 0) return ret;
  r->state = req_state::delivering;
  return tpconn_info_start_crond_timer(h, on_timer, 0);
}

}  // namespace

extern "C" int tp_adns_query(tp_adns_params_t *params) {
  if (!params) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return TP_ERR_PARAM;
  }
  if (!params->domain) {
    TPLOG(LOGLEV_WARN, "Warn:params->domain is null");
    return TP_ERR_PARAM;
  }
  if (!params->cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->cb is null");
    return TP_ERR_PARAM;
  }
  size_t dlen = strlen(params->domain);
  if (dlen == 0 || dlen > TP_ADNS_MAX_DOMAIN) {
    TPLOG(LOGLEV_WARN, "Warn:params->domain of %zu characters refused", dlen);
    return TP_ERR_PARAM;
  }

  auto *r = new (std::nothrow) adns_req_t{};
  if (r) r->domain = yk_strdup(params->domain);
  if (!r || !r->domain) {
    TPLOG(LOGLEV_DEBUG, "Error:r is nil");
    req_free(r);
    return TP_ERR_NOMEM;
  }
  // A random id: a sequence would make forged answers easy to guess.
  yk_rand_bytes(0, &r->id, sizeof r->id);
  r->qtype = DNS_TYPE_A;
  r->cb = params->cb;
  r->user_data = params->user_data;
  r->servers = current_servers();
  r->state = req_state::asking;

  tphnd_t *h = tpconn_info_new(params->domain, TPCONN_TYPE_ADNS, nullptr, 0, nullptr, 0, 0, nullptr, nullptr,
                               params->user_data, r);
  if (!h) {
    TPLOG(LOGLEV_DEBUG, "Error:pinfo is nil");
    req_free(r);
    return TP_ERR_NOMEM;
  }
  int ret = start(h, r);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    req_free(r);
    h->priv = nullptr;
    tpconn_info_delete(h);
    return ret;
  }
  params->hnd = h;
  return 0;
}

extern "C" int tp_adns_destroy(tphnd_t *h) {
  if (!h || h->kind != TPCONN_TYPE_ADNS) return 0;
  req_free(static_cast<adns_req_t *>(h->priv));
  h->priv = nullptr;
  tpconn_info_delete(h);
  return 0;
}

extern "C" int adc_push_cache(const char *domain, const uint32_t *ips, int count, int seconds) {
  if (!domain || count <= 0 || !ips) {
    TPLOG(LOGLEV_WARN, "domain=%s, ipcnt=%d", domain ? domain : "(null)", count);
    return TP_ERR_PARAM;
  }
  if (count > ADC_MAX_IPS) count = ADC_MAX_IPS;
  std::string key = cache_key(domain);
  uint32_t now = g_cur_rel_time_s.load(rlx);
  auto *e = static_cast<adc_entry_t *>(tp_settings_get_ptr(key.c_str(), nullptr));
  bool fresh = e == nullptr;
  std::unique_ptr<adc_entry_t> made;
  if (fresh) {
    made.reset(new (std::nothrow) adc_entry_t{});
    if (!made) return TP_ERR_NOMEM;
    e = made.get();
  }
  e->expires = 1;
  memset(e->ips, 0, sizeof e->ips);
  memcpy(e->ips, ips, sizeof(uint32_t) * (size_t)count);
  e->count = (uint32_t)count;
  e->expiry = now + (uint32_t)seconds;
  if (!fresh) return 0;
  int ret = tp_settings_set_ptr(key.c_str(), e);
  if (ret == 0) entry_pool().push_back(std::move(made));
  return ret;
}

extern "C" const uint32_t *adc_pull_cache_force(const char *domain, int *count, int force) {
  if (count) *count = 0;
  if (!domain) return nullptr;
  auto *e = static_cast<adc_entry_t *>(tp_settings_get_ptr(cache_key(domain).c_str(), nullptr));
  if (!e || e->count == 0) return nullptr;
  if (!force && e->expiry < g_cur_rel_time_s.load(rlx)) return nullptr;
  if (count) *count = (int)e->count;
  return e->ips;
}

extern "C" const uint32_t *adc_pull_cache(const char *domain, int *count) {
  return adc_pull_cache_force(domain, count, 0);
}

extern "C" int tp_adns_set_servers(const char *list) {
  std::vector<ipaddr_t> v;
  if (list && *list) {
    std::string s(list);
    size_t pos = 0;
    while (pos <= s.size()) {
      size_t end = s.find(',', pos);
      if (end == std::string::npos) end = s.size();
      std::string item = s.substr(pos, end - pos);
      pos = end + 1;
      if (item.empty()) continue;
      std::string ip = item;
      long port = 53;
      size_t colon = item.find(':');
      if (colon != std::string::npos) {
        ip = item.substr(0, colon);
        char *tail = nullptr;
        port = strtol(item.c_str() + colon + 1, &tail, 10);
        if (!tail || *tail != '\0' || port <= 0 || port > 65535) return TP_ERR_PARAM;
      }
      if (!yk_valid_ipv4str(ip.c_str())) return TP_ERR_PARAM;
      ipaddr_t a{};
      sock_set_addr4(&a, ip.c_str(), (uint16_t)port);
      v.push_back(a);
    }
    if (v.empty()) return TP_ERR_PARAM;
  }
  std::lock_guard<std::mutex> g(s_servers_lock);
  s_servers = std::move(v);
  return 0;
}

extern "C" void tp_adns_set_time_limit(int ms) {
  s_time_limit_ms.store(ms > 0 ? ms : TP_ADNS_TIME_LIMIT_MS, rlx);
}
