// NAT port prediction: the local punching port, the three-step probe against
// the probe servers, the port type of the NAT and, for a symmetric NAT, the
// list of public ports it is likely to hand out next.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "ct_clock.h"
#include "dict.h"
#include "nat_internal.h"
#include "sock.h"
#include "tp_log.h"
#include "yk_util.h"

namespace {

// Asks a probe server several times from one local port which public port the NAT shows, and turns
// the answers into a NAT type and a list of ports to try. natport_info_new fixes the local address
// and port, natport_start sends one request, and on_resp stores the answer and starts the next
// step until finish prepares the list. Errors and lost connections use up retries first. Both ways
// end in call_back, which gives up a reference, so the info must not be used after it. Ports,
// marked names and hooks are shared by the whole process.
natport_t *g_np = nullptr;
// 0 means that no starting port has been drawn yet.
uint32_t g_rolling = 0;
// Keeps timer names apart when two infos use the same local port.
uint32_t g_serial = 0;
uint32_t g_failures = 0;
// Handle names whose own port has carried a connection. A connection that
// died without a clean close (a cut path) leaves its address pair behind in
// the NATs on the way, which answer a new SYN of the same pair with a reset
// until their entry expires (minutes); so the next probe for such a name
// takes a rolling port, and the one after that its own port again.
std::set<std::string> g_spent;
constexpr size_t k_spent_max = 1024;

uint16_t rand16_default() {
  uint16_t v = 0;
  yk_rand_bytes(0, &v, 2);
  return v;
}
natport_rand16_fn g_rand16 = rand16_default;

int local_ip_default(char *out, int size) {
  ipaddr_t a{};
  if (!sock_default_route_ip(&a, 0)) return -1;
  return inet_ntop(AF_INET, a.address.bytes, out, (socklen_t)size) ? 0 : -1;
}
natport_local_ip_fn g_local_ip = local_ip_default;

int local_ip6_default(char *out, int size) {
  ipaddr_t a{};
  // The family is checked as well, because inet_ntop would otherwise format the bytes of an IPv4
  // address as IPv6.
  if (!sock_default_route_ip(&a, 1) || !a.is_ipv6) return -1;
  return inet_ntop(AF_INET6, a.address.bytes, out, (socklen_t)size) ? 0 : -1;
}
natport_local_ip6_fn g_local_ip6 = local_ip6_default;

// Indexed by the NAT type number, so the order is fixed.
const char *const k_type_names[] = {"unknown", "host", "fixed", "symmetric"};

// The first call draws a start from 40000 to 49999 and returns the port after it. From then on it
// counts up: 50000 gives 50001, and 50001 wraps to 40000.
uint32_t rolling_next() {
  if (g_rolling == 0) {
    yk_srand(0);
    g_rolling = 40000 + (uint32_t)yk_rand() % 10000;
  }
  if (g_rolling > 50000)
    g_rolling = 40000;
  else
    g_rolling++;
  TPLOG(LOGLEV_DEBUG, "npttype get local port: %d", (int)g_rolling);
  return g_rolling;
}

// Gives for example "natport.npt1.40001#3". Creating and cancelling the timer both rebuild the
// name, so port and serial must not change while it is pending.
void timer_name(const natport_info_t *info, char *out, size_t size) {
  snprintf(out, size, "natport.npt1.%u#%u", info->local_port, info->serial);
}

bool has_port(const natport_info_t *info, uint32_t port) {
  for (int i = 0; i < info->count; i++)
    if (info->maps[i].nat_port == port) return true;
  return false;
}

// Port taken modulo 65536 and raised above 1023; appended unless listed.
void add_port(natport_info_t *info, uint32_t port) {
  // Stops one entry short of the array, which leaves a slot for add_ipv6.
  if (info->count >= NPT_GUESS_MAPS - 1) return;
  // Near the top the sum wraps: 65534 + 3 is 65537, becomes 1 and is raised to 1025.
  port &= 0xFFFF;
  if (port < 1024) port += 1024;
  if (has_port(info, port)) return;
  info->maps[info->count++].nat_port = port;
}

// Releases the step's client; its connection ends with an RST so that the
// next step from the same local port is not refused for a TIME_WAIT entry.
void release_client(natport_info_t *info) {
  npt_client_t *c = info->client;
  if (!c) return;
  // Cleared before the client is freed, so a nested call finds nothing left to release.
  info->client = nullptr;
  session_t *s = npt_client_session(c);
  if (s && s->fd >= 0) {
    linger l{1, 0};
    setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  npt_client_free(c);
}

// The added 100 keeps the info alive if the callback frees it. From refcount 1 the callback sees
// 101; a free inside leaves 100, then 0, and natport_info_free releases. Without that free the
// count is back at 1 and the same call releases it too.
void call_back(natport_info_t *info, int result) {
  info->refcount += 100;
  if (info->cb) info->cb(info, result, info->user_data);
  info->refcount -= 100;
  natport_info_free(info);
}

void finish(natport_info_t *info, int result);
void on_resp(int result, int type, void *ud, void *extra);
void on_disconnected(session_t *s, void *ud);

void shortcut_fired(const char *name, void *ud) {
  auto *info = static_cast<natport_info_t *>(ud);
  // The loop keeps a fired timer's record, so it is removed here. name may belong to that record
  // and is not read afterwards.
  if (g_loop.module) g_loop.module->timer_free(g_loop.inst, name);
  call_back(info, 0);
}

void add_ipv6(natport_info_t *info) {
  char v6[sizeof(natport_map_t::nat_ip)] = "";  // a textual IPv6 address fits
  if (g_local_ip6(v6, sizeof v6) != 0 || !v6[0] || strcmp(v6, "::") == 0) return;
  if (info->count >= info->map_cap) return;
  natport_map_t &m = info->maps[info->count++];
  memset(&m, 0, sizeof m);
  snprintf(m.local_ip, sizeof m.local_ip, "%s", info->local_ip);
  m.local_port = info->local_port;
  snprintf(m.nat_ip, sizeof m.nat_ip, "%s", v6);
  // The public port is taken to be the local one, as no probe is made for IPv6.
  m.nat_port = info->local_port;
}

void finish(natport_info_t *info, int result) {
  TPLOG(LOGLEV_INFO, "npttype starts calling back NPT info, step:%d/%d, errcode:%d", info->step, info->steps, result);
  if (result != 0) {
    // Starting from 3 this allows three more attempts. They repeat the current step from the same
    // port, while on_disconnected starts over from a new one.
    if (info->retries-- > 0) {
      TPLOG(LOGLEV_INFO, "npttype probing failed since it hasn't finished, retry(%d)...", info->retries);
      if (natport_start(info) == 0) return;
      result = 1;
    }
    if (info->step != info->steps)
      TPLOG(LOGLEV_WARN, "npttype probing failed, errcode:%d, step:%d/%d", result, info->step, info->steps);
  } else {
    // The type is set by on_resp at step 2, so a run with fewer steps goes by what np already
    // holds.
    if (info->np && info->np->type == NPTYPE_SYMMETRIC) {
      if (natport_guess_symmetric_port(info) != 0) result = 1;
    } else if (info->count > 1) {
      // Mapping 0 is read for its local side, mapping 1 for the public one.
      natport_map_t last = info->maps[info->count - 1];
      info->maps[0] = last;
      info->maps[1] = last;
      info->count = 2;
    }
    if (result == 0) add_ipv6(info);
  }
  // Closed before the callback, so the owner does not find the local port still held by the probe.
  release_client(info);
  call_back(info, result);
}

void on_resp(int result, int, void *ud, void *) {
  auto *info = static_cast<natport_info_t *>(ud);
  if (result != 0) {
    TPLOG(LOGLEV_WARN, "npttype probe failed(1), ret=%d", result);
    finish(info, result);
    return;
  }
  if (info->error != 0) {
    TPLOG(LOGLEV_WARN, "npttype probe failed(2), ret=%d", info->error);
    finish(info, info->error);
    return;
  }
  natport_t *np = info->np;
  const natport_map_t &m = info->maps[info->step];
  snprintf(np->last_ip, sizeof np->last_ip, "%s", m.nat_ip);
  np->last_port = (uint16_t)m.nat_port;
  np->last_rtt = m.rtt;
  // The third answer: natport_start has set count to 3 by now, the least natport_calc_type
  // accepts.
  if (info->step == 2) {
    np->type = natport_calc_type(info);
    TPLOG(LOGLEV_INFO, "natport-type: %s(%d)", natport_type_string(np->type), np->type);
  }
  TPLOG(LOGLEV_DEBUG, "npttype finished step(%d/%d) probing", info->step, info->steps);
  info->step++;
  if (info->step < info->steps) {
    TPLOG(LOGLEV_DEBUG, "npttype next step(%d/%d) probing starts in %d ms", info->step, info->steps, 0);
    if (natport_start(info) != 0) finish(info, 1);
    return;
  }
  finish(info, 0);
}

void on_disconnected(session_t *, void *ud) {
  auto *info = static_cast<natport_info_t *>(ud);
  TPLOG(LOGLEV_INFO, "npttype unexpected failed, cur step:%d/%d, %d retry-times remaining", info->step, info->steps,
        info->retries);
  if (info->retries-- >= 1) {
    TPLOG(LOGLEV_INFO, "npttype probing failed since it hasn't finished, retry(%d)...", info->retries);
    // Public ports can only be compared when they come from one local port, so a new port discards
    // the earlier answers and the run begins again at step 0.
    info->local_port = rolling_next();
    info->step = 0;
    info->count = 0;
    if (natport_start(info) == 0) return;
  }
  TPLOG(LOGLEV_DEBUG, "npttype trys calling back failure(1)");
  release_client(info);
  call_back(info, 1);
}

}  // namespace

extern "C" const char *natport_type_string(int type) {
  return (type >= 0 && type <= 3) ? k_type_names[type] : k_type_names[0];
}

extern "C" int natport_info_count(const natport_info_t *info) { return info ? info->count : 0; }

// Points into the info's array, which natport_guess_symmetric_port may move, so it should not be
// kept across that call.
extern "C" const natport_map_t *natport_info_map(const natport_info_t *info, int i) {
  if (!info || i < 0 || i >= info->count) return nullptr;
  return &info->maps[i];
}

extern "C" void natport_set_rand16(natport_rand16_fn fn) { g_rand16 = fn ? fn : rand16_default; }
extern "C" void natport_set_rolling_port(uint32_t port) { g_rolling = port; }
extern "C" uint32_t natport_get_rolling_port(void) { return g_rolling; }
extern "C" void natport_set_local_ip(natport_local_ip_fn fn) { g_local_ip = fn ? fn : local_ip_default; }
extern "C" void natport_set_local_ip6(natport_local_ip6_fn fn) { g_local_ip6 = fn ? fn : local_ip6_default; }
extern "C" uint32_t nptt_failure_count(void) { return g_failures; }
extern "C" void nptt_set_failure_count(uint32_t n) { g_failures = n; }

extern "C" uint32_t natport_get_local_port(const char *name, int shift) {
  if (!name) return rolling_next();
  uint32_t h = dict_hash(name, (int)strlen(name));
  // The result lies between 10000 and 42767 and depends only on name and shift. A hash of 0x9001
  // gives 10000 + 0x1001 = 14097 with shift 0, and 10000 + 0x2002 = 18194 with shift 1.
  uint32_t port = 10000 + ((h << (shift & 1)) & 0x7FFF);
  TPLOG(LOGLEV_DEBUG, "npttype get local port: %d", (int)port);
  return port;
}

extern "C" void natport_mark_port_spent(const char *name) {
  if (!name) return;
  // A full set is emptied as a whole; the names in it lose their mark and get their own port at
  // the next probe.
  if (g_spent.size() >= k_spent_max) g_spent.clear();
  g_spent.insert(name);
}

// Judges the first three mappings. From local port 12000, three times 12000 is host, three times
// 30001 is fixed, and 30001, 30002, 30003 is symmetric. Host is tested first because it would pass
// as fixed too.
extern "C" int natport_calc_type(const natport_info_t *info) {
  if (!info || info->count < 3) return NPTYPE_UNKNOWN;
  const natport_map_t *m = info->maps;
  bool host = true;
  for (int i = 0; i < 3; i++)
    if (m[i].local_port != m[i].nat_port) host = false;
  if (host) return NPTYPE_HOST;
  if (m[0].nat_port == m[1].nat_port && m[1].nat_port == m[2].nat_port) return NPTYPE_FIXED;
  return NPTYPE_SYMMETRIC;
}

// Mapping 0 stays and the rest is rebuilt as guesses. Public ports 30000, 30002, 30005 give steps
// 2 and 3 and base 30005: the list gets 30005 to 30012, then base plus the local port. 30007 and
// 30008 from the steps are already listed and skipped, and random ports follow while there is
// room.
extern "C" int natport_guess_symmetric_port(natport_info_t *info) {
  if (!info || info->count < 1) return -1;
  uint32_t inc[2] = {0, 0};
  for (int i = 0; i < 2 && i + 1 < info->count; i++) {
    // The mask carries the difference over the wrap: from 65535 to 2 is a step of 3.
    inc[i] = (info->maps[i + 1].nat_port - info->maps[i].nat_port) & 0xFFFF;
    TPLOG(LOGLEV_DEBUG, "incvs[%d] = %u - %u = %u", i, info->maps[i + 1].nat_port, info->maps[i].nat_port, inc[i]);
  }
  if (info->map_cap < NPT_GUESS_MAPS) {
    auto *grown = static_cast<natport_map_t *>(realloc(info->maps, NPT_GUESS_MAPS * sizeof(natport_map_t)));
    // The old array is still valid and owned by the info when realloc fails.
    if (!grown) return -1;
    memset(grown + info->map_cap, 0, (NPT_GUESS_MAPS - info->map_cap) * sizeof(natport_map_t));
    info->maps = grown;
    info->map_cap = NPT_GUESS_MAPS;
  }
  // Has to be read before the loop below clears the ports of the old answers.
  uint32_t base = info->maps[info->count - 1].nat_port;
  if (base == 0) base = info->maps[0].local_port;
  for (int i = 1; i < NPT_GUESS_MAPS - 1; i++) {
    natport_map_t &m = info->maps[i];
    memcpy(m.local_ip, info->maps[0].local_ip, sizeof m.local_ip);
    m.local_port = info->maps[0].local_port;
    memcpy(m.nat_ip, info->maps[0].nat_ip, sizeof m.nat_ip);
    m.nat_port = 0;
    m.rtt = 0;
  }
  info->count = 1;
  for (uint32_t k = 0; k < 8; k++) add_port(info, base + k);
  add_port(info, base + info->maps[0].local_port);
  for (uint32_t d : inc)
    if (d != 0) add_port(info, base + d);
  // A duplicate uses up a draw without adding a port, so the limit ends the loop even if the
  // source keeps repeating itself.
  for (int draw = 0; draw < 20 && info->count < NPT_GUESS_MAPS - 1; draw++) add_port(info, g_rand16());
  return 0;
}

extern "C" natport_t *natport_new(const char *peerid) {
  auto *np = static_cast<natport_t *>(calloc(1, sizeof(natport_t)));
  if (!np) return nullptr;
  np->peerid = yk_strdup(peerid ? peerid : "");
  if (!np->peerid) {
    free(np);
    return nullptr;
  }
  return np;
}

extern "C" int natport_free(natport_t *np) {
  if (!np) return -1;
  // Keeps natport_global from returning a freed record.
  if (np == g_np) g_np = nullptr;
  free(np->peerid);
  free(np);
  return 0;
}

extern "C" natport_t *natport_global(void) { return g_np; }

extern "C" natport_info_t *natport_info_new(natport_t *np, const natport_info_params_t *p) {
  if (!np || !p) return nullptr;
  if (!g_np) g_np = np;
  auto *info = static_cast<natport_info_t *>(calloc(1, sizeof(natport_info_t)));
  if (!info) return nullptr;
  info->maps = static_cast<natport_map_t *>(calloc(NPT_PROBE_MAPS, sizeof(natport_map_t)));
  info->peerid = yk_strdup(np->peerid);
  info->srv_host = strdup(p->srv_host ? p->srv_host : "");
  if (!info->maps || !info->peerid || !info->srv_host) {
    free(info->maps);
    free(info->peerid);
    free(info->srv_host);
    free(info);
    return nullptr;
  }
  info->map_cap = NPT_PROBE_MAPS;
  // Borrowed, not copied: on_resp and finish go through it, so np must outlive the info.
  info->np = np;
  info->srv_port = p->srv_port;
  uint32_t v = 0;
  if (yk_str_to_ipv4n(info->srv_host, &v) == 0) {
    v = ntohl(v);
    info->first_srv_private = npt_v4_private(v) || (v >> 24) == 127;
  }
  snprintf(info->version, sizeof info->version, "%s", p->version ? p->version : NPT_VERSION_TEXT);
  info->cb = p->cb;
  info->user_data = p->user_data;
  info->steps = p->steps > 0 ? p->steps : 3;
  // One mapping beyond the steps stays free for the IPv6 address.
  if (info->steps > NPT_PROBE_MAPS - 1) info->steps = NPT_PROBE_MAPS - 1;
  info->retries = 3;
  info->refcount = 1;
  info->serial = ++g_serial;
  const bool spent = p->name && g_spent.erase(p->name) > 0;
  info->local_port = natport_get_local_port(spent ? nullptr : p->name, 0);
  if (g_local_ip(info->local_ip, sizeof info->local_ip) != 0) snprintf(info->local_ip, sizeof info->local_ip, "0.0.0.0");
  TPLOG(LOGLEV_DEBUG, "npttype get local ip: %s", info->local_ip);
  return info;
}

extern "C" int natport_info_free(natport_info_t *info) {
  if (!info) return -1;
  TPLOG(LOGLEV_DEBUG, "natport info(%u) is trying free(%d)", info->local_port, info->refcount);
  if (info->refcount-- > 1) return 0;
  // The shortcut timer carries this info as its user data, so it must be gone before the memory
  // is.
  if (g_loop.module) {
    char name[64];
    timer_name(info, name, sizeof name);
    g_loop.module->timer_free(g_loop.inst, name);
  }
  release_client(info);
  TPLOG(LOGLEV_DEBUG, "natport info(%u) freed", info->local_port);
  free(info->maps);
  free(info->peerid);
  free(info->srv_host);
  free(info->tag);
  free(info);
  return 0;
}

extern "C" int natport_start_if_non_npt1(natport_info_t *info) {
  if (!info || !info->np) return -1;
  natport_t *np = info->np;
  // An earlier probe saw the machine's own address as the public one, so no NAT changes it and one
  // mapping with equal ports is the whole answer.
  if (np->last_ip[0] && strcmp(np->last_ip, info->local_ip) == 0) {
    TPLOG(LOGLEV_INFO, "npttype has public ip(%s)", np->last_ip);
    np->last_port = (uint16_t)info->local_port;
    natport_map_t &m = info->maps[0];
    memset(&m, 0, sizeof m);
    snprintf(m.local_ip, sizeof m.local_ip, "%s", info->local_ip);
    snprintf(m.nat_ip, sizeof m.nat_ip, "%s", info->local_ip);
    m.local_port = m.nat_port = info->local_port;
    info->count = 1;
    char name[64];
    timer_name(info, name, sizeof name);
    if (!g_loop.module) return -1;
    // A timer of 0 ms delivers the result, so the callback runs from the loop and not inside this
    // call, as it would after a real probe.
    return g_loop.module->timer_new(g_loop.inst, name, 0, shortcut_fired, info);
  }
  return natport_start(info);
}

extern "C" int natport_start(natport_info_t *info) {
  if (!info || info->step >= info->map_cap) return -1;
  TPLOG(LOGLEV_INFO, "npttype starts with(%d:%d)", info->step, info->steps);
  char remote[128];
  snprintf(remote, sizeof remote, "npt://%s:%u?local=%s:%u", info->srv_host ? info->srv_host : "", info->srv_port,
           info->local_ip, info->local_port);
  session_params_t sp{};
  sp.local_name = info->peerid;
  sp.remote_name = remote;
  sp.local_addr = info->local_ip;
  sp.local_port = info->local_port;
  sp.remote_addr = info->srv_host;
  sp.remote_port = info->srv_port;
  sp.module = &session_tp_module;
  sp.loop = g_loop;
  sp.on_disconnected = on_disconnected;
  sp.user_data = info;
  // The previous step's connection must let go of the local port before the new client uses it.
  release_client(info);
  if (!info->srv_host || !info->srv_host[0] || info->srv_port == 0 || info->srv_port > 65535) {
    TPLOG(LOGLEV_WARN, "npttype establishing requesting connection failed");
    return -1;
  }
  info->client = npt_client_new(&sp, NPT_SLOTS);
  if (!info->client) {
    TPLOG(LOGLEV_WARN, "npttype establishing requesting connection failed");
    return -1;
  }
  if (npt_client_set_callback(info->client, QV_NPT_PORT_RESP, info, 1, on_resp, nullptr) != 0) {
    TPLOG(LOGLEV_WARN, "npttype setting req callback failed");
    return -1;
  }
  info->seq = natport_next_sequence();
  // Drops entries from this step on, so a retry rewrites its own entry. At step 2 count goes to 2
  // and, with the new entry, to 3.
  info->count = info->step;
  natport_map_t &m = info->maps[info->count];
  memset(&m, 0, sizeof m);
  snprintf(m.local_ip, sizeof m.local_ip, "%s", info->local_ip);
  m.local_port = info->local_port;
  // Placeholder until the answer brings the public address.
  snprintf(m.nat_ip, sizeof m.nat_ip, "0.0.0.0");
  info->send_time = g_cur_rel_time_ms;
  info->count++;
  if (npt_client_send(info->client, QV_NPT_PORT_REQ, info) < 0) {
    TPLOG(LOGLEV_WARN, "npttype sending request failed");
    return -1;
  }
  TPLOG(LOGLEV_DEBUG, "npttype starting request success");
  return 0;
}
