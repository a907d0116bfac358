// The UDP hole-punching agent: check entries, STUN Binding checks with
// integrity, role conflicts, nomination and selection, user datagrams.
#include "nptu_agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>

#include "dict.h"
#include "sock.h"
#include "tp_log.h"
#include "yk_util.h"

namespace {

// The agent preceded by its guard counter: 1 at creation, +100 around every
// call out of the agent, -1 on release; freed when it reaches 0 or below.
struct agent_box {
  // A live agent inside one held call reads 101. If a callback releases it there, the count drops
  // to 100 and the matching unhold brings it to 0, which frees. With two holds nested, the release
  // leaves 200, the inner unhold returns 1 at 100 and the outer one frees.
  int guard;
  nptu_agent_t agent;
};

agent_box *box_of(nptu_agent_t *a) {
  // Steps back from the embedded agent to its box, so the pointer must come from nptu_create; an
  // agent declared by itself has no counter in front of it.
  return reinterpret_cast<agent_box *>(reinterpret_cast<char *>(a) - offsetof(agent_box, agent));
}

// Frees the three duplicated strings and the box, but closes no socket. nptu_destroy closes both
// before it gets here, and nptu_create comes here directly when neither could be bound.
void free_agent(agent_box *b) {
  nptu_agent_t *a = &b->agent;
  free(a->config.remote_agent_name);
  free(a->config.stun_server_host);
  free(a->config.local_ip);
  delete b;
}

// Null stays null, because an absent server host or local address has a meaning of its own in the
// configuration.
char *dup_text(const char *t) { return t ? strdup(t) : nullptr; }

const char *nm(const nptu_agent_t *a) { return a->config.remote_agent_name; }
const char *rs(const addr_record_t *r) { return ice_addr_record_tostring(r); }

void set_entry_state(nptu_agent_t *a, ice_entry_t *e, int to, const char *why) {
  TPLOG(LOGLEV_DEBUG, "agent:%s entry.state changed:%s, from %d to %d, because:%s", nm(a), rs(&e->addr), e->state,
        to, why);
  e->state = to;
}

void set_nominate(nptu_agent_t *a, ice_entry_t *e, int to, const char *why) {
  TPLOG(LOGLEV_DEBUG, "agent:%s entry.nominate_state changed:%s, from %d to %d, because:%s", nm(a), rs(&e->addr),
        e->nominate_state, to, why);
  e->nominate_state = to;
}

// May give -1 when the agent has no socket for that family, which send_raw checks before sending.
int sock_for(const nptu_agent_t *a, const addr_record_t *r) { return r->family == AF_INET6 ? a->sock6 : a->sock4; }

// The port is copied unchanged, since both structures hold it in network byte order. For IPv4 4
// bytes are copied and the rest of the address stays zero.
void to_ipaddr(const addr_record_t *r, ipaddr_t *ip) {
  memset(ip, 0, sizeof(*ip));
  ip->is_ipv6 = r->family == AF_INET6;
  memcpy(ip->address.bytes, r->address, ip->is_ipv6 ? 16 : 4);
  ip->port = r->port;
}

void from_sockaddr(const sockaddr_storage *ss, addr_record_t *r) {
  memset(r, 0, sizeof(*r));
  if (ss->ss_family == AF_INET6) {
    auto *s6 = reinterpret_cast<const sockaddr_in6 *>(ss);
    r->family = AF_INET6;
    memcpy(r->address, &s6->sin6_addr, 16);
    r->port = s6->sin6_port;
  } else {
    auto *s4 = reinterpret_cast<const sockaddr_in *>(ss);
    r->family = AF_INET;
    memcpy(r->address, &s4->sin_addr, 4);
    r->port = s4->sin_port;
  }
}

// -1 when the datagram did not go out whole.
int send_raw(nptu_agent_t *a, const addr_record_t *to, const void *data, int len, int *err) {
  int fd = sock_for(a, to);
  // A missing socket is reported as EBADF, so nptu_agent_send_user_msg returns a plain failure and
  // not the would-block code.
  if (fd < 0) {
    if (err) *err = EBADF;
    return -1;
  }
  ipaddr_t ip;
  to_ipaddr(to, &ip);
  int sent = 0;
  if (sock_sendto2(fd, data, len, &ip, &sent, err) != 0 || sent != len) return -1;
  return 0;
}

int send_stun(nptu_agent_t *a, const addr_record_t *to, const st_msg_t *m, const char *key) {
  uint8_t buf[1024];
  // st_write_msg gives the room left in the buffer, not the length: 924 left of 1024 means a
  // message of 100 bytes. Zero or less counts as failure.
  int left = st_write_msg(buf, sizeof(buf), m, key);
  if (left <= 0) {
    TPLOG(LOGLEV_WARN, "agent:%s pack stun.msg failed", nm(a));
    return -2;
  }
  return send_raw(a, to, buf, (int)sizeof(buf) - left, nullptr);
}

// Sends the entry's check for both kinds of entry. The transaction id was made when the entry was
// added and is reused by each repeat, so an answer to any of them still finds the entry. A server
// request carries no user name, role or key.
int send_request(nptu_agent_t *a, ice_entry_t *e) {
  st_msg_t m{};
  m.msg_class = STUN_CLASS_REQUEST;
  m.msg_method = STUN_METHOD_BINDING;
  memcpy(m.tid, e->tid, STUN_TID_LEN);
  const char *key = nullptr;
  if (e->type == ICE_ENTRY_TYPE_PEER) {
    // The receiver's name comes first. With local "b" and remote "a" this sends "a:b", and the
    // peer's verify_binding expects its own name before the colon and ours after it.
    snprintf(m.username, sizeof(m.username), "%s:%s", a->remote.ufrag, a->local.ufrag);
    m.priority = ice_compute_priority(ICE_CAND_TYPE_PRFLX);
    if (a->mode == 1) {
      m.icectring = a->tie_breaker;
      // The nomination flag needs a check that has already succeeded, so the first request of an
      // entry goes without it and the one after the first answer carries it.
      m.use_candidate = e->state == 2 && e->nominate_state == 1;
    } else {
      m.icectred = a->tie_breaker;
    }
    key = a->remote.pwd;
    // Remembered so that process_error_resp can tell whether a role-conflict answer concerns the
    // current role or one already given up.
    e->role = a->mode;
  }
  return send_stun(a, &e->addr, &m, key);
}

// Answers under the request's transaction id and signs with the local password, which the peer
// holds as its remote one. A zero errcode makes a success that reports the source address seen;
// any other value makes an error without it.
void send_response(nptu_agent_t *a, ice_entry_t *e, const st_msg_t *req, const addr_record_t *src, uint32_t errcode) {
  st_msg_t m{};
  m.msg_class = errcode ? STUN_CLASS_ERROR : STUN_CLASS_SUCCESS;
  m.msg_method = STUN_METHOD_BINDING;
  memcpy(m.tid, req->tid, STUN_TID_LEN);
  m.errcode = errcode;
  if (!errcode) m.mapped_addr = *src;
  send_stun(a, &e->addr, &m, a->local.pwd);
}

ice_entry_t *find_entry_by_addr(nptu_agent_t *a, const addr_record_t *r) {
  // The selected entry is tried first, which spares user datagrams on the chosen path the scan of
  // the table.
  if (a->selected_entry && addr_record_is_equal(&a->selected_entry->addr, r, 1)) return a->selected_entry;
  for (int i = 0; i < a->entries_cnt; ++i)
    if (addr_record_is_equal(&a->entries[i].addr, r, 1)) return &a->entries[i];
  return nullptr;
}

ice_entry_t *find_entry_by_tid(nptu_agent_t *a, const uint8_t *tid) {
  for (int i = 0; i < a->entries_cnt; ++i)
    if (st_compare_transcation(a->entries[i].tid, tid)) return &a->entries[i];
  return nullptr;
}

// 0 verified (or nothing to verify); -1 failed.
int verify_binding(nptu_agent_t *a, const uint8_t *data, int len, const st_msg_t *m) {
  // Indications pass without a check here. Requests are signed with the receiver's password and
  // responses with the sender's, so the key depends on the class.
  if (m->msg_class == STUN_CLASS_INDICATION) return 0;
  if (!m->has_integrity) {
    TPLOG(LOGLEV_WARN, "agent:%s stun.msg no integrity attr", nm(a));
    return -1;
  }
  const char *pwd;
  if (m->msg_class == STUN_CLASS_REQUEST) {
    const char *colon = strchr(m->username, ':');
    if (!colon) {
      TPLOG(LOGLEV_WARN, "agent:%s invalid username=%s", nm(a), m->username);
      return -1;
    }
    size_t ll = (size_t)(colon - m->username);
    // Comparing lengths first keeps a mere prefix from matching: "abc" before the colon is 3
    // characters and fails against a local name "abcd".
    if (ll != strlen(a->local.ufrag) || strncmp(m->username, a->local.ufrag, ll) != 0) {
      TPLOG(LOGLEV_WARN, "agent:%s recv.local.name=%.*s, local.name=%s", nm(a), (int)ll, m->username, a->local.ufrag);
      return -1;
    }
    if (strcmp(colon + 1, a->remote.ufrag) != 0) {
      TPLOG(LOGLEV_WARN, "agent:%s recv.remote.name=%s, remote.name=%s", nm(a), colon + 1, a->remote.ufrag);
      return -1;
    }
    pwd = a->local.pwd;
  } else {
    // Success and error responses are signed by the peer with its pwd.
    pwd = a->remote.pwd;
  }
  if (!pwd[0]) {
    TPLOG(LOGLEV_WARN, "agent:%s no password, check integrity failed", nm(a));
    return -1;
  }
  if (!st_check_integrity(data, len, m, pwd)) {
    TPLOG(LOGLEV_WARN, "agent:%s check integrity failed", nm(a));
    return -1;
  }
  return 0;
}

// Settles role conflicts before anything else, because the outcome decides whether the request is
// answered with success or with error 487. The larger tie-breaker ends up controlling whichever
// side notices the conflict.
void process_req(nptu_agent_t *a, ice_entry_t *e, const st_msg_t *m, const addr_record_t *src) {
  if (e->type == ICE_ENTRY_TYPE_SERVER) {
    TPLOG(LOGLEV_WARN, "Error:entry->type == ICE_ENTRY_TYPE_SERVER is true");
    return;
  }
  if (a->mode == 1 && m->icectring) {
    TPLOG(LOGLEV_WARN, "agent:%s caller role conflict", nm(a));
    // Both sides claim to control. With 9 here against 5 in the request, this side keeps its role
    // and sends 487; with 5 against 9 it yields, becomes mode 0 and goes on to answer normally.
    if (a->tie_breaker >= m->icectring) {
      send_response(a, e, m, src, 487);
      return;
    }
    a->mode = 0;
  }
  if (a->mode == 0 && m->icectred) {
    TPLOG(LOGLEV_WARN, "agent:%s callee role conflict", nm(a));
    // Both sides claim to be controlled. With 9 against 5 this side takes control and answers
    // normally; with 5 against 9 it sends 487 so that the peer switches.
    if (a->tie_breaker >= m->icectred) {
      a->mode = 1;
    } else {
      send_response(a, e, m, src, 487);
      return;
    }
  }
  // A nominating request is enough to mark the entry succeeded and nominated, even if no answer to
  // our own check has arrived. The selection itself is left to the next dispatch pass.
  if (m->use_candidate && m->icectring) {
    set_entry_state(a, e, 2, "use_candidate");
    set_nominate(a, e, 2, "use_candidate");
  }
  send_response(a, e, m, src, 0);
}

// 0 done; -1 when the agent was released by a callback.
int process_succ_resp(nptu_agent_t *a, ice_entry_t *e, const st_msg_t *m, const addr_record_t *src) {
  // Must come first: nptu_agent_gather_done treats a server entry in state 0 as pending, and
  // send_request sets the nomination flag only in state 2.
  set_entry_state(a, e, 2, "recv resp");
  if (e->type == ICE_ENTRY_TYPE_SERVER) {
    TPLOG(LOGLEV_INFO, "agent:%s recv stun.server.resp", nm(a));
    // The reflexive address is added before gathering is declared done, so a callback that asks
    // for the local text already finds it there.
    nptu_agent_add_local_reflexive_candidate(a, &m->mapped_addr);
    return nptu_agent_gather_done(a) < 0 ? -1 : 0;
  }
  // The entry was found by transaction id, so the answer may come from another address. Such a
  // path is marked failed, which undoes the success set above.
  if (!addr_record_is_equal(&e->addr, src, 1)) {
    TPLOG(LOGLEV_WARN, "agent:%s src:%s != entry:%s", nm(a), rs(src), rs(&e->addr));
    set_entry_state(a, e, 1, "src.addr not match");
    return 0;
  }
  // Nomination takes two answers. The first moves the entry from 0 to 1, and the controlling side
  // at once sends a second request with the flag; the next answer moves it to 2. In mode 0 the
  // second answer comes from an ordinary repeat sent by dispatch_requests.
  if (e->nominate_state == 0) {
    set_nominate(a, e, 1, "recv resp");
    if (a->mode == 1) {
      send_request(a, e);
      // Moves the next repeat one interval on, so a dispatch pass right after this input does not
      // send the same request again. This extra request is not taken from e->left.
      e->next_time = a->now + NPTU_INTERVAL_MS;
    }
  } else if (e->nominate_state == 1) {
    set_nominate(a, e, 2, "had prepared");
  }
  return 0;
}

int process_error_resp(nptu_agent_t *a, ice_entry_t *e, const st_msg_t *m) {
  if (e->type == ICE_ENTRY_TYPE_SERVER) {
    TPLOG(LOGLEV_WARN, "agent:%s recv stun.server.err=%d failed", nm(a), (int)m->errcode);
    // A failed server entry no longer counts as pending, so gathering can finish without a
    // reflexive address.
    set_entry_state(a, e, 1, "server error");
    return nptu_agent_gather_done(a) < 0 ? -1 : 0;
  }
  if (m->errcode != 487) {
    TPLOG(LOGLEV_WARN, "agent:%s recv resp.err=%d, entry=%s failed", nm(a), (int)m->errcode, rs(&e->addr));
    set_entry_state(a, e, 1, "error response");
    return 0;
  }
  // Switches once per conflict, not once per answer. If three requests sent in mode 1 all come
  // back with 487, the first sets mode 0 and the other two, whose role is still 1, just retry.
  if (e->role == a->mode) {
    TPLOG(LOGLEV_DEBUG, "agent:%s ask me switch role, cur role=%d", nm(a), a->mode);
    if (a->mode == 1) {
      a->mode = 0;
      // The extreme values hold the new role in a later conflict: 1 in mode 0 loses to larger
      // values and 0xFFFFFFFFFFFFFFFE in mode 1 beats smaller ones. Neither is zero, which
      // process_req would read as no role given.
      a->tie_breaker = 1;
    } else {
      a->mode = 1;
      a->tie_breaker = 0xFFFFFFFFFFFFFFFEull;
    }
  } else {
    TPLOG(LOGLEV_TRACE, "agent:%s ask me switch role", nm(a));
  }
  // Puts the entry back in progress, due at once and with the refused request given back, so the
  // next pass repeats the check in the current role.
  set_entry_state(a, e, 0, "switch role");
  e->next_time = 0;
  e->left += 1;
  return 0;
}

// -2 dropped; -1 released meanwhile; 0 handled.
int handle_stun(nptu_agent_t *a, const uint8_t *data, int len, const st_msg_t *m, const addr_record_t *src) {
  if (m->msg_method != STUN_METHOD_BINDING) {
    TPLOG(LOGLEV_DEBUG, "Error:msg->msg_method != STUN_METHOD_BINDING is true");
    return -2;
  }
  TPLOG(LOGLEV_DEBUG, "agent:%s recv stun msg from %s: class=0x%04X, errcode=%u, has_integrity=%d", nm(a), rs(src),
        m->msg_class, m->errcode, m->has_integrity);
  // Runs before the lookup on purpose: a verified message from a new address adds a peer-reflexive
  // candidate and its entry, and the lookup below then finds that entry and can answer the
  // request.
  if (m->has_integrity) {
    if (verify_binding(a, data, len, m) != 0) {
      TPLOG(LOGLEV_WARN, "agent:%s stun.msg verify failed", nm(a));
      return -2;
    }
    if (ice_find_candidate(&a->remote, 0, src)) {
      TPLOG(LOGLEV_TRACE, "agent:%s remote candidate exists", nm(a));
    } else if (ice_add_candidate(&a->remote, ICE_CAND_TYPE_PRFLX, m->priority, src) == 0) {
      nptu_agent_add_entry(a, ICE_ENTRY_TYPE_PEER, src);
    }
  }
  // Bit 0x0100 marks STUN responses. They are matched by transaction id, because they answer one
  // of our requests; requests and indications carry the peer's id and are matched by source
  // address.
  ice_entry_t *e = (m->msg_class & 0x0100u) ? find_entry_by_tid(a, m->tid) : find_entry_by_addr(a, src);
  if (!e) {
    TPLOG(LOGLEV_WARN, "agent:%s can not match entry by tid or src", nm(a));
    return -2;
  }
  // Server answers may lack integrity, since the request to the server carried no credentials.
  // Peer messages other than indications are dropped without it.
  if (e->type == ICE_ENTRY_TYPE_SERVER) {
    // Only the server itself answers for the server entry.
    if (!addr_record_is_equal(&e->addr, src, 1)) {
      char want[SOCK_ADDR_STRLEN];
      snprintf(want, sizeof(want), "%s", rs(&e->addr));
      TPLOG(LOGLEV_WARN, "agent:%s src:%s != stun.server:%s", nm(a), rs(src), want);
      return -2;
    }
  } else if (m->msg_class != STUN_CLASS_INDICATION && !m->has_integrity) {
    TPLOG(LOGLEV_WARN, "agent:%s peer.msg miss integrity", nm(a));
    return -2;
  }
  switch (m->msg_class) {
    case STUN_CLASS_REQUEST: process_req(a, e, m, src); return 0;
    case STUN_CLASS_SUCCESS: return process_succ_resp(a, e, m, src);
    case STUN_CLASS_ERROR: return process_error_resp(a, e, m);
    default: TPLOG(LOGLEV_DEBUG, "agent:%s recv unknow class", nm(a)); return 0;
  }
}

void add_guessed_port(nptu_agent_t *a, const addr_record_t *base, uint16_t port) {
  // Lifts a port below 1024 by 1024. It also covers sums that wrap in 16 bits: 65535 + 1 becomes 0
  // and is then tried as 1024.
  if (port < 1024) port = (uint16_t)(port + 1024);
  addr_record_t r = *base;
  r.port = htons(port);
  if (!ice_find_candidate(&a->remote, 0, &r)) ice_add_candidate(&a->remote, ICE_CAND_TYPE_SRFLX, 0, &r);
}

// Extends the peer's list with ports near its last server-reflexive candidate and then with random
// ones. Without such a candidate there is nothing to guess from and the list stays as it was.
void guess_remote_ports(nptu_agent_t *a, int n) {
  const ice_candidate_t *found = nullptr;
  for (int i = a->remote.candidates_cnt - 1; i >= 0 && !found; --i)
    if (a->remote.candidates[i].type == ICE_CAND_TYPE_SRFLX) found = &a->remote.candidates[i];
  if (!found) return;
  // Copied, because found points into the candidates that the calls below add to.
  const addr_record_t base = found->address;
  if (!(base.address[0] | base.address[1] | base.address[2] | base.address[3])) return;
  const uint16_t p = ntohs(base.port);
  // With n = 8 and port 40000 this tries 40001 to 40008 and 40257 to 40264, at most 16 new
  // candidates.
  for (int i = 1; i <= n; ++i) {
    add_guessed_port(a, &base, (uint16_t)(p + i));
    add_guessed_port(a, &base, (uint16_t)(p + i + 256));
  }
  // Random ports fill the list towards 38: 4 given and 16 guessed leave 18 tries. A port already
  // present uses up its try, and a negative count skips the loop. 38 peer entries and the server
  // take 39 of the 41 places, leaving two for addresses learned from checks.
  const int more = 38 - a->remote.candidates_cnt;
  for (int i = 0; i < more; ++i) {
    uint16_t rp = 0;
    yk_rand_bytes(0, &rp, 2);
    add_guessed_port(a, &base, rp);
  }
}

// 0; -1 when released by a callback.
int dispatch_requests(nptu_agent_t *a, int *interval) {
  if (a->mode == 0 && a->sock4 >= 0) {
    int ttl = 64;
    // The first controlled pass after gathering uses a TTL of 5, so its packets can open mappings
    // in nearby NATs and still expire on a longer way to the peer. The option stays on the socket,
    // so the following pass sets 64 again.
    if (a->first_pass && a->gather_done) {
      ttl = 5;
      a->first_pass = 0;
    }
    int ret = sock_set_ttl(a->sock4, ttl);
    if (ret != 0) TPLOG(LOGLEV_DEBUG, "agent:%s set ttl=%d failed, ret=%d", nm(a), ttl, ret);
  }
  int peers = 0, failed = 0, active = 0;
  for (int i = 0; i < a->entries_cnt; ++i) {
    ice_entry_t *e = &a->entries[i];
    if (e->type == ICE_ENTRY_TYPE_PEER) {
      ++peers;
      if (e->state == 1) {
        ++failed;
        continue;
      }
      if (e->nominate_state == 2) continue;
      // Counted before the gathering test, so entries that are merely waiting for gathering keep
      // the short interval.
      if (e->left >= 0) ++active;
      if (!a->gather_done) continue;
    } else if (e->state != 0) {
      continue;
    }
    if (a->now < e->next_time) continue;
    // A new entry has left = 2 and gets three requests. With passes every 300 ms they go out at 0,
    // 300 and 600, leaving -1, and the pass at 900 marks the entry failed if no answer came.
    if (e->left >= 0) {
      send_request(a, e);
      e->left -= 1;
      e->next_time = a->now + NPTU_INTERVAL_MS;
    } else {
      set_entry_state(a, e, 1, "req.left 0");
      if (e->type == ICE_ENTRY_TYPE_PEER) {
        ++failed;  // counted now, so the agent fails in this pass
      }
      if (e->type == ICE_ENTRY_TYPE_SERVER && nptu_agent_gather_done(a) < 0) return -1;
    }
  }
  // Needs at least one peer entry, so an agent still waiting for the remote description is not
  // declared failed here.
  if (peers > 0 && failed == peers) {
    TPLOG(LOGLEV_WARN, "agent:%s entries.cnt=%d, .peer_cnt=%d, .fail_cnt=%d", nm(a), a->entries_cnt, peers, failed);
    a->next_state = NPTU_STATE_FAILED;
  }
  if (peers > 0 && active == 0 && interval) *interval = NPTU_IDLE_INTERVAL_MS;
  return 0;
}

void dispatch_selection(nptu_agent_t *a) {
  for (int i = 0; i < a->entries_cnt; ++i) {
    ice_entry_t *e = &a->entries[i];
    if (e->type == ICE_ENTRY_TYPE_SERVER || e->nominate_state != 2) continue;
    if (!a->selected_entry) {
      a->selected_entry = e;
      TPLOG(LOGLEV_INFO, "agent:%s change selected entry to %s", nm(a), rs(&e->addr));
    } else if (a->selected_entry != e) {
      uint32_t cur = ice_compute_priority_by_addr(&a->selected_entry->addr);
      uint32_t cand = ice_compute_priority_by_addr(&e->addr);
      // Strictly greater, so equal priorities keep the current path and traffic does not move back
      // and forth. The pointer stays valid as entries are added, because the table is a fixed
      // array inside the agent.
      if (cand > cur) {
        a->selected_entry = e;
        TPLOG(LOGLEV_INFO, "agent:%s change selected entry to %s, priority:%u to %u", nm(a), rs(&e->addr), cur, cand);
      }
    }
    // Just next_state is set; nptu_agent_dispatch compares it with state afterwards and reports
    // the change.
    if (a->state != NPTU_STATE_CONNECTED && a->next_state != NPTU_STATE_CONNECTED)
      a->next_state = NPTU_STATE_CONNECTED;
  }
}

}  // namespace

extern "C" {

void nptu_agent_hold(nptu_agent_t *agent) { box_of(agent)->guard += 100; }

// After a return of 0 the memory is gone, and the caller must leave without touching the agent.
int nptu_agent_unhold(nptu_agent_t *agent) {
  agent_box *b = box_of(agent);
  b->guard -= 100;
  if (b->guard <= 0) {
    free_agent(b);
    return 0;
  }
  return 1;
}

// Keeps addresses unique in the table, so a lookup by address has one possible match. The table's
// limit is tested first: a full table gives -3 even for an address it already holds.
int nptu_agent_add_entry(nptu_agent_t *a, int type, const addr_record_t *addr) {
  if (!a || !addr) return -1;
  if (a->entries_cnt >= NPTU_MAX_ENTRIES) {
    TPLOG(LOGLEV_WARN, "agent:%s entry.cnt=%d full", nm(a), a->entries_cnt);
    return -3;
  }
  for (int i = 0; i < a->entries_cnt; ++i) {
    if (addr_record_is_equal(&a->entries[i].addr, addr, 1)) {
      TPLOG(LOGLEV_DEBUG, "agent:%s record=%s had existed", nm(a), rs(addr));
      return -1;
    }
  }
  ice_entry_t *e = &a->entries[a->entries_cnt];
  memset(e, 0, sizeof(*e));
  e->type = type;
  e->role = a->mode;
  e->addr = *addr;
  st_generate_transcation(e->tid);
  e->left = 2;
  e->next_time = 0;
  return a->entries_cnt++;
}

// The tunnel's transport keeps up to a window of full datagrams in flight
// (512 by default) and sends them in bursts; the default socket buffers
// (about 200 KiB, some 90 such datagrams with their overhead) drop the rest
// of a burst on receive and block the worker on send. Both buffers are
// widened to hold a window; past the system's ceiling when the process may.
static void widen_buffers(int fd) {
  if (fd < 0) return;
  const int size = NPTU_SOCK_BUF;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    const int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    // The forcing options need the CAP_NET_ADMIN capability. When refused, the plain option is
    // tried, which Linux caps at the system limit.
    if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof(size)) != 0)
      (void)setsockopt(fd, SOL_SOCKET, opt, &size, sizeof(size));
  }
}

static int make_sock6(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Set before bind, so this socket takes IPv6 traffic alone and can share a port number with the
  // IPv4 socket.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  sa.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

nptu_agent_t *nptu_create(const nptu_config_t *config, int controlling, uint64_t now) {
  if (!config || !config->remote_agent_name) {
    TPLOG(LOGLEV_DEBUG, "Error:agent->config.remote_agent_name is nil");
    return nullptr;
  }
  auto *b = new (std::nothrow) agent_box();
  if (!b) return nullptr;
  b->guard = 1;
  nptu_agent_t *a = &b->agent;
  a->config.remote_agent_name = dup_text(config->remote_agent_name);
  a->config.stun_server_host = dup_text(config->stun_server_host);
  a->config.stun_server_port = config->stun_server_port;
  a->config.local_ip = dup_text(config->local_ip);
  a->config.local_port = config->local_port;
  a->config.state_cb = config->state_cb;
  a->config.gather_done_cb = config->gather_done_cb;
  a->config.recv_cb = config->recv_cb;
  a->config.user_data = config->user_data;
  // The preferred ports come from the name, so the same name asks for the same ports again,
  // between 10000 and 42767. A hash of 0x12345 gives 10000 + 9029 = 19029 for IPv4 and 10000 +
  // 18058 = 28058 for IPv6. If one cannot be bound, port 0 lets the system choose.
  const uint32_t h = dict_hash(a->config.remote_agent_name, (int)strlen(a->config.remote_agent_name));
  // Zero is a valid descriptor, so both must read -1 before the attempts below.
  a->sock4 = a->sock6 = -1;
  if (sock_udp_create(a->config.local_ip, (uint16_t)(10000 + (h & 0x7FFF)), &a->sock4) != 0)
    sock_udp_create(a->config.local_ip, 0, &a->sock4);
  a->sock6 = make_sock6((uint16_t)(10000 + ((h << 1) & 0x7FFF)));
  if (a->sock6 < 0) a->sock6 = make_sock6(0);
  widen_buffers(a->sock4);
  widen_buffers(a->sock6);
  // One family is enough to go on; creation fails when both are missing.
  if (a->sock4 < 0 && a->sock6 < 0) {
    TPLOG(LOGLEV_WARN, "agent:%s no socket could be bound", nm(a));
    free_agent(b);
    return nullptr;
  }
  a->state = a->next_state = NPTU_STATE_CHECKING;
  a->now = a->dispatch_timestamp = now;
  yk_rand_bytes(0, &a->tie_breaker, sizeof(a->tie_breaker));
  a->mode = controlling & 1;
  ice_init_description(nullptr, nullptr, &a->local);
  TPLOG(LOGLEV_INFO, "create agent:%s .mode:%d, sock4=%d, sock6=%d succ", nm(a), a->mode, a->sock4, a->sock6);
  // Gathering may finish at once and run the callback inside this function. The hold keeps the
  // memory through it, and the unhold tells whether the agent was released there.
  nptu_agent_hold(a);
  nptu_gather_candidates(a);
  if (!nptu_agent_unhold(a)) return nullptr;
  return a;
}

void nptu_destroy(nptu_agent_t *a) {
  if (!a) return;
  TPLOG(LOGLEV_INFO, "agent:%s will destroy", nm(a));
  sock_close_fd(a->sock4);
  sock_close_fd(a->sock6);
  // A call still running after a release then gets EBADF from send_raw instead of writing to a
  // descriptor number that may have been reused. Clearing the two callbacks stops further reports.
  a->sock4 = a->sock6 = -1;
  a->config.state_cb = nullptr;
  a->config.gather_done_cb = nullptr;
  agent_box *b = box_of(a);
  if (--b->guard <= 0) free_agent(b);
}

int nptu_set_remote_sdp(nptu_agent_t *a, const char *text) {
  if (!a) return -1;
  if (ice_parse_sdp(text, &a->remote) != 0) {
    TPLOG(LOGLEV_DEBUG, "agent:%s parse remote sdp failed", nm(a));
    return -2;
  }
  guess_remote_ports(a, 8);
  // Results are ignored on purpose: an address already in the table keeps its entry and its
  // progress, and candidates beyond the table's limit are left out.
  for (int i = 0; i < a->remote.candidates_cnt; ++i)
    nptu_agent_add_entry(a, ICE_ENTRY_TYPE_PEER, &a->remote.candidates[i].address);
  // Set before the dispatch below, which may already be the pass that uses the low TTL.
  if (a->mode == 0) a->first_pass = 1;
  nptu_agent_dispatch(a, a->now, nullptr);
  return 0;
}

int nptu_agent_dispatch(nptu_agent_t *a, uint64_t now, int *interval) {
  if (!a) return -1;
  if (interval) *interval = NPTU_INTERVAL_MS;
  // Failure is final: later passes do nothing, though *interval has been filled.
  if (a->state >= NPTU_STATE_FAILED) return 0;
  a->now = now;
  a->next_state = a->state;
  nptu_agent_hold(a);
  if (dispatch_requests(a, interval) < 0) {
    nptu_agent_unhold(a);
    return -1;
  }
  // Selection runs before the time-out test, so an entry nominated just in time still connects in
  // a late pass.
  dispatch_selection(a);
  if (a->next_state != a->state) a->dispatch_timestamp = now;
  // The clock starts at creation, not when the remote description arrives. Created at 1000, an
  // agent still checking fails in the first pass after 16000.
  if (a->next_state < NPTU_STATE_CONNECTED && now > a->dispatch_timestamp + NPTU_CONNECT_TIMEOUT_MS) {
    TPLOG(LOGLEV_WARN, "agent:%s nptu connection timeout", nm(a));
    a->next_state = NPTU_STATE_FAILED;
  }
  if (a->next_state != a->state) {
    TPLOG(LOGLEV_INFO, "agent.state changed:%s, from %d to %d, because:%s", nm(a), a->state, a->next_state,
          "dispatch end");
    // Stored before the callback, so the callback sees the new state in the agent as well as in
    // its argument.
    a->state = a->next_state;
    if (a->config.state_cb) a->config.state_cb(a, a->state, a->config.user_data);
  }
  return nptu_agent_unhold(a) ? 0 : -1;
}

int nptu_agent_input(nptu_agent_t *a, void *buf, int size, int *len, uint64_t now, int fd) {
  if (len) *len = 0;
  if (!a || !buf || size <= 0 || fd < 0) return -1;
  a->now = now;
  nptu_agent_hold(a);
  int handled = 0;
  bool empty = false;
  // Bounds the work of one call. Interrupted reads and dropped datagrams count towards the limit
  // too.
  for (int reads = 0; reads < NPTU_MAX_READS; ++reads) {
    sockaddr_storage ss{};
    iovec iov{buf, (size_t)size};
    msghdr mh{};
    mh.msg_name = &ss;
    mh.msg_namelen = sizeof(ss);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) empty = true;
      else TPLOG(LOGLEV_TRACE, "recvfrom failed, errno=%d, %s", errno, strerror(errno));
      break;
    }
    addr_record_t src;
    from_sockaddr(&ss, &src);
    // A cut datagram is dropped whole, as its missing tail could not be recovered with another
    // read.
    if (mh.msg_flags & MSG_TRUNC) {
      TPLOG(LOGLEV_WARN, "agent:%s drop a datagram from %s longer than %d bytes", nm(a), rs(&src), size);
      continue;
    }
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    if (st_be_stun_msg(data, (int)n)) {
      st_msg_t m;
      if (st_read_msg(data, (int)n, &m) < 0) continue;
      int r = handle_stun(a, data, (int)n, &m, &src);
      if (r == -1 || box_of(a)->guard < 100) {
        nptu_agent_unhold(a);
        return -1;
      }
      if (r == 0) ++handled;
      continue;
    }
    ice_entry_t *e = find_entry_by_addr(a, &src);
    if (!e) {
      TPLOG(LOGLEV_TRACE, "agent:%s recv a msg from unknown address:%s", nm(a), rs(&src));
      continue;
    }
    if (e->type == ICE_ENTRY_TYPE_SERVER) continue;
    // User data is accepted from the selected entry or from one whose check succeeded, since the
    // peer may select its path before this side does.
    if (e != a->selected_entry && e->state != 2) {
      TPLOG(LOGLEV_TRACE, "agent:%s drop user msg from unchecked:%s", nm(a), rs(&src));
      continue;
    }
    // Returns at the first user datagram because buf now holds it. The caller must call again for
    // the rest of the queue, and the dispatch pass below is left out of this call.
    if (len) *len = (int)n;
    return nptu_agent_unhold(a) ? 1 : -1;
  }
  // Once the queue is drained, handled checks are acted on at once, so a fresh nomination leads to
  // a selection without waiting for the next timed pass.
  if (empty && handled > 0 && nptu_agent_dispatch(a, now, nullptr) < 0) {
    nptu_agent_unhold(a);
    return -1;
  }
  return nptu_agent_unhold(a) ? 0 : -1;
}

int nptu_agent_send_user_msg(nptu_agent_t *a, const void *data, int len) {
  if (!a) return -1;
  if (!a->selected_entry) {
    TPLOG(LOGLEV_DEBUG, "Error:agent->selected_entry is nil");
    return -3;
  }
  int err = 0;
  if (send_raw(a, &a->selected_entry->addr, data, len, &err) != 0) return err == EAGAIN || err == EWOULDBLOCK ? -2 : -1;
  return 0;
}

int nptu_agent_get_sock4(const nptu_agent_t *a) { return a ? a->sock4 : -1; }
int nptu_agent_get_sock6(const nptu_agent_t *a) { return a ? a->sock6 : -1; }

}  // extern "C"
