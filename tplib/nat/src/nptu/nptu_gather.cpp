// Gathering of the UDP agent's local candidates: host addresses, the IPv6
// default-route address, the server-reflexive address the STUN server
// reports, and the gateway mapping request for it.
#include <arpa/inet.h>
#include <string.h>

#include <cstdio>

#include "nat_internal.h"
#include "nptu_agent.h"
#include "sock.h"
#include "tp_gwmap.h"
#include "tp_log.h"

extern "C" {

// nptu_agent_add_pmp reaches the gateway through this table, so replacing a pointer here changes
// what it calls.
nat_gwmap_hooks_t g_nat_gwmap_hooks = {natpmp_add, qvupnp_add};

int nptu_gather_candidates(nptu_agent_t *agent) {
  if (!agent) return -1;
  ice_gather_local_candidates(&agent->local, agent->sock4);
  TPLOG(LOGLEV_INFO, "gather local addr.cnt=%d", agent->local.candidates_cnt);
  if (agent->sock6 >= 0) {
    ipaddr_t self;
    sock_sockname(agent->sock6, &self);
    ipaddr_t route{};
    static const uint8_t zero[16] = {};
    // IPv6 needs both a bound port and a default-route address. Without them the socket is closed
    // and set to -1, and later sends to IPv6 addresses fail in send_raw.
    bool usable = self.port != 0;
    if (usable) {
      g_nat_default_route_ip(&route, 1);
      usable = memcmp(route.address.bytes, zero, 16) != 0;
    }
    if (!usable) {
      sock_close_fd(agent->sock6);
      agent->sock6 = -1;
    } else {
      // The socket is bound to any address, so the candidate joins the route's address with the
      // socket's port.
      addr_record_t r{};
      r.family = AF_INET6;
      memcpy(r.address, route.address.bytes, 16);
      r.port = self.port;
      ice_add_candidate(&agent->local, ICE_CAND_TYPE_HOST, ICE_PRIORITY_IPV6, &r);
    }
  }
  // Must precede the gathering test, which looks for a pending server entry. Without a usable
  // server no entry is added, and gathering finishes right here.
  nptu_agent_add_stun_server(agent);
  return nptu_agent_gather_done(agent) < 0 ? -1 : 0;
}

int nptu_agent_add_stun_server(nptu_agent_t *agent) {
  if (!agent) return -1;
  if (!agent->config.stun_server_host || !agent->config.stun_server_host[0]) {
    TPLOG(LOGLEV_DEBUG, "Error:agent->config.stun_server_host is nil");
    return -1;
  }
  uint16_t port = agent->config.stun_server_port ? agent->config.stun_server_port : 3478;
  char service[8];
  snprintf(service, sizeof(service), "%u", (unsigned)port);
  ipaddr_t a{};
  // The server is used over IPv4 alone, and a zero address counts as a failed lookup.
  if (sock_dns_resolve(agent->config.stun_server_host, service, &a) != 0 || a.address.ipv4 == 0) {
    TPLOG(LOGLEV_WARN, "agent:%s dns:%s:%s resove failed", agent->config.remote_agent_name,
          agent->config.stun_server_host, service);
    return -1;
  }
  addr_record_t r{};
  r.family = AF_INET;
  memcpy(r.address, a.address.bytes, 4);
  r.port = htons(port);
  return nptu_agent_add_entry(agent, ICE_ENTRY_TYPE_SERVER, &r) >= 0 ? 0 : -1;
}

int nptu_agent_add_local_reflexive_candidate(nptu_agent_t *agent, const addr_record_t *mapped) {
  if (!agent || !mapped) return -1;
  if (mapped->family == AF_INET6) return -1;
  const uint8_t *b = mapped->address;
  if (!(b[0] | b[1] | b[2] | b[3])) return -1;
  if (ice_find_candidate(&agent->local, 0, mapped)) {
    TPLOG(LOGLEV_TRACE, "agent:%s local candidate exists", agent->config.remote_agent_name);
  } else {
    ice_add_candidate(&agent->local, ICE_CAND_TYPE_SRFLX, 0, mapped);
  }
  // Requested even when the candidate was already known, for example when the mapped address
  // equals a host address.
  nptu_agent_add_pmp(agent, ntohs(mapped->port));
  return 0;
}

int nptu_agent_add_pmp(nptu_agent_t *agent, uint16_t eport) {
  if (!agent) return -1;
  ipaddr_t self{};
  sock_sockname(agent->sock4, &self);
  if (agent->sock4 < 0 || self.port == 0) {
    TPLOG(LOGLEV_WARN, "bound is nil");
    return -1;
  }
  // Asks the gateway, by both protocols, to map the outside port the server saw to the local one.
  // Bound to 20000 and seen as 40000, iport is 20000 and eport 40000, both in host byte order.
  natpmp_params_t pmp{};
  pmp.iport = ntohs(self.port);
  pmp.eport = eport;
  pmp.proto = 1;
  pmp.gw = 0;
  pmp.lifetime = 60;
  g_nat_gwmap_hooks.natpmp_add(&pmp);
  qvupnp_t upnp{};
  upnp.iport = pmp.iport;
  upnp.eport = eport;
  upnp.proto = 1;
  g_nat_gwmap_hooks.qvupnp_add(&upnp);
  return 0;
}

// Can be called repeatedly: it waits while a server entry is in state 0, and after the first
// completion it returns 1 without running the callback again.
int nptu_agent_gather_done(nptu_agent_t *agent) {
  if (!agent) return -1;
  for (int i = 0; i < agent->entries_cnt; ++i) {
    const ice_entry_t &e = agent->entries[i];
    if (e.type == ICE_ENTRY_TYPE_SERVER && e.state == 0) {
      TPLOG(LOGLEV_TRACE, "agent:%s stun.server is still pending", agent->config.remote_agent_name);
      return 0;
    }
  }
  if (agent->gather_done) return 1;
  TPLOG(LOGLEV_INFO, "agent:%s gather done", agent->config.remote_agent_name);
  agent->local.gathered = 1;
  // Both flags are set before the callback, so a call back into this function from there does not
  // start it a second time.
  agent->gather_done = 1;
  if (agent->config.gather_done_cb) {
    nptu_agent_hold(agent);
    agent->config.gather_done_cb(agent, agent->config.user_data);
    if (!nptu_agent_unhold(agent)) return -1;
  }
  return 1;
}

int nptu_get_local_sdp(nptu_agent_t *agent, char *buf, int size) {
  if (!agent) return -1;
  return ice_generate_sdp(&agent->local, buf, size) < 0 ? -2 : 0;
}

}  // extern "C"
