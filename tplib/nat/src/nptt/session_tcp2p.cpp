// "conn.tcp2p.module": TCP hole punching for one peer. The owner session
// holds the local addresses and the peer's candidates; connecting it starts
// one plain TCP pair per combination (the callee 60 ms later), retries
// refused pairs every 20 ms for 10 s, proves with a validity packet (versions
// 1 and 2) that a pair reaches the peer, and selects one pair, through which
// all the owner's I/O then goes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "ct_clock.h"
#include "nat_internal.h"
#include "tp_log.h"
#include "yk_hash.h"
#include "yk_util.h"

namespace {

// Runs a set of parallel TCP connection attempts behind one owner session and moves the owner's
// I/O onto the one that wins. m_connect builds the pairs and starts them, at once or from
// delay_fired. Each pair's callbacks then either exchange validity packets or, in version 0, go
// straight to select_pair. Refused pairs wait in pending until retry_fired restarts them;
// check_fired ends the attempt if nothing was selected. The state is shared through tcp2p_set,
// held in the owner's module_data, and a callback that reports to the owner must not touch the set
// or pair afterwards.
constexpr int k_max_retry = 64;
constexpr int k_delay_ms = 60;
constexpr int k_check_ms = 10000;
constexpr int k_retry_ms = 20;
// Mixing constants of the version 1 packet. Both ends must use the same values, or every version 1
// packet fails the comparison in tcp2p_check_valid.
constexpr uint32_t k_mul[4] = {0x9E3779B1u, 0x85EBCA77u, 0xC2B2AE3Du, 0x27D4EB2Fu};
constexpr uint32_t k_add[4] = {0x165667B1u, 0xD3A2646Cu, 0xFD7046C5u, 0xB55A4F09u};

// Numbers the sets, so that two owners with the same remote_name still get different timer names.
uint32_t g_set_serial = 0;

struct tcp2p_set;

// One connection attempt, and the user data of its session's callbacks. buf collects the peer's
// packet across several reads, with got bytes present; a restart resets got but not buf.
struct pair_t {
  session_t *s = nullptr;
  tcp2p_set *set = nullptr;
  uint8_t buf[TCP2P_VALID_LEN] = {};
  int got = 0;
  uint32_t nonce = 0;  // w0 of the packet this end sent
  std::string local, remote;
  uint32_t lport = 0, rport = 0;
};

// State of one owner, made by m_new and freed by m_free. It survives m_close together with the
// key, so the owner can connect again.
struct tcp2p_set {
  list_t *pairs = nullptr;
  // Points into pairs without owning. While it is null, the owner's send and receive calls return
  // -1.
  pair_t *selected = nullptr;
  uint64_t created = 0;
  session_t *owner = nullptr;
  // Refused pairs waiting for the shared retry timer. These are borrowed pointers: pair_free and
  // m_close clear them so that retry_fired never meets a freed pair.
  pair_t *pending[k_max_retry] = {};
  uint8_t key[TCP2P_MAX_KEY] = {};
  int key_len = 0;
  // Timer names, kept here because m_close must free the timers by the same names that armed them.
  std::string t_delay, t_check, t_retry;
};

tcp2p_set *set_of(session_t *owner) { return owner ? static_cast<tcp2p_set *>(owner->module_data) : nullptr; }
const char *rname(const tcp2p_set *set) { return set->owner->remote_name ? set->owner->remote_name : ""; }
const loop_ev_module_t *lm(tcp2p_set *set) { return set->owner->loop.module; }
loop_ev_t *li(tcp2p_set *set) { return set->owner->loop.inst; }

// Fixes the byte order as little-endian, so both ends agree whatever their processor: 0x01020304
// is stored as 04 03 02 01.
void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
// The top byte is cast before its shift, because a value of 128 or more shifted by 24 would not
// fit a signed int.
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Ends a pair's socket with an RST: its local port is reused at once.
void pair_stop(pair_t *p) {
  if (p->s->fd >= 0) {
    // Linger on with a zero timeout makes the close abort the connection, so the port does not
    // stay behind in TIME_WAIT.
    linger l{1, 0};
    setsockopt(p->s->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  session_stop(p->s);
}

// Destructor of the pairs list. The pending slots are cleared first, and the session is stopped
// before it is freed.
void pair_free(void *e) {
  auto *p = static_cast<pair_t *>(e);
  for (pair_t *&slot : p->set->pending)
    if (slot == p) slot = nullptr;
  pair_stop(p);
  session_free(p->s);
  delete p;
}

void select_pair(pair_t *p) {
  tcp2p_set *set = p->set;
  // Set before the callback, since the owner may send from inside it and sel() must already find
  // the pair.
  set->selected = p;
  TPLOG(LOGLEV_INFO, "pair %s:%u@%s:%u fd:%d selected", p->local.c_str(), p->lport, p->remote.c_str(), p->rport,
        p->s->fd);
  set->owner->fd = p->s->fd;
  // Must stay the last statement: the callback may free p and set. The callers likewise return at
  // once.
  session_callback_connected(set->owner);  // may release everything
}

void owner_down(tcp2p_set *set, uint32_t reason) { session_callback_disconnected(set->owner, reason); }

void pair_disconnected(session_t *ps, void *ud);

// Builds and sends this end's packet. Version 2 and up takes a random w0, lower versions the clock
// in seconds. A short send counts as failure, as the rest is not sent later.
bool send_valid(pair_t *p) {
  tcp2p_set *set = p->set;
  uint8_t pkt[TCP2P_VALID_LEN];
  uint32_t w0 = 0;
  if (set->owner->punch_version >= 2)
    yk_rand_bytes(0, &w0, 4);
  else
    w0 = (uint32_t)g_cur_rel_time_s;
  // For the callee, buf holds the caller's complete packet, so this is the caller's nonce. For the
  // caller the value has no effect, since role 0 packets leave it out.
  uint32_t peer = get32(p->buf);
  tcp2p_make_valid(set->owner->punch_version, set->owner->role, set->key, set->key_len, w0, peer, pkt);
  // Kept for pair_canread: in version 2 the callee's answer must be computed over this value.
  p->nonce = w0;
  int r = session_send(p->s, pkt, TCP2P_VALID_LEN);
  if (r != TCP2P_VALID_LEN) return false;
  TPLOG(LOGLEV_INFO, "remote:%s pair fd:%d send validpkt: %d succ", rname(set), p->s->fd, r);
  return true;
}

// Fails the pair as a disconnection with its current state.
void pair_fail(pair_t *p, const char *what) {
  TPLOG(LOGLEV_INFO, "remote:%s connection(%s:%u@%s:%u) fd:%d %s, state=0x%x", rname(p->set), p->local.c_str(),
        p->lport, p->remote.c_str(), p->rport, p->s->fd, what, p->s->state);
  // Overwritten only after the log line has shown the old state. pair_disconnected then sees an
  // error instead of whatever reason was there.
  p->s->state = SESSION_STATE_DOWN | SESSION_REASON_ERROR;
  pair_disconnected(p->s, p);
}

void pair_connected(session_t *ps, void *ud) {
  auto *p = static_cast<pair_t *>(ud);
  tcp2p_set *set = p->set;
  TPLOG(LOGLEV_DEBUG, "connection(%s:%u@%s:%u) fd:%d established", p->local.c_str(), p->lport, p->remote.c_str(),
        p->rport, ps->fd);
  // The callee stays silent here and waits in pair_canread for the caller to speak first. A pair
  // that connects after the selection is left idle.
  if (set->selected || set->owner->role == 1) return;
  // Version 0 has no packets: the caller takes the first pair that connects, and the callee takes
  // the first one on which data arrives.
  if (set->owner->punch_version == 0) {
    select_pair(p);
    return;
  }
  if (!send_valid(p)) pair_fail(p, "send fail");
}

// Routes readability: to the owner for the selected pair, otherwise into the packet check that may
// select this pair. The caller checks the callee's answer; the callee checks the caller's packet
// and then answers.
void pair_canread(session_t *ps, void *ud) {
  auto *p = static_cast<pair_t *>(ud);
  tcp2p_set *set = p->set;
  TPLOG(LOGLEV_TRACE, "connection(%s:%u@%s:%u) canread", p->local.c_str(), p->lport, p->remote.c_str(), p->rport);
  if (set->selected) {
    if (set->selected == p)
      session_callback_canread(set->owner);
    else
      session_set_readable(ps, 0);
    return;
  }
  uint32_t ver = set->owner->punch_version;
  if (ver == 0) {
    if (set->owner->role == 0) {
      TPLOG(LOGLEV_DEBUG, "remote:%s connection(%s:%u@%s:%u) fd:%d caller no selected pair yet", rname(set),
            p->local.c_str(), p->lport, p->remote.c_str(), p->rport, ps->fd);
      return;
    }
    // Nothing is read first, so the data that triggered this stays in the socket for the owner.
    select_pair(p);
    return;
  }
  // Only the bytes still missing: stream data behind the packet stays put.
  int r = session_recv(ps, p->buf + p->got, TCP2P_VALID_LEN - p->got);
  if (r == SESSION_ERR_AGAIN) return;
  if (r <= 0) {
    TPLOG(LOGLEV_INFO, "remote:%s pair fd:%d recv unknown pkt: %d/%d", rname(set), ps->fd, p->got,
          TCP2P_VALID_LEN);
    pair_fail(p, "valid fail");
    return;
  }
  p->got += r;
  if (p->got < TCP2P_VALID_LEN) return;
  int caller_role = set->owner->role == 0 ? 1 : 0;  // the role of the packet's sender
  if (!tcp2p_check_valid(ver, caller_role, set->key, set->key_len, p->buf, p->nonce)) {
    TPLOG(LOGLEV_INFO, "remote:%s pair fd:%d recv incorrect pkt", rname(set), ps->fd);
    pair_fail(p, "valid fail");
    return;
  }
  TPLOG(LOGLEV_INFO, "remote:%s pair fd:%d recv validpkt: %d succ", rname(set), ps->fd, TCP2P_VALID_LEN);
  // The answer goes out before the selection. Once selected, the owner may write, and its data
  // must not precede the 24 bytes the caller expects.
  if (set->owner->role == 1 && !send_valid(p)) {
    pair_fail(p, "send fail");
    return;
  }
  select_pair(p);
}

// Only the selected pair passes writability on. The others have it switched off, as they have no
// queued data of the owner to send.
void pair_canwrite(session_t *ps, void *ud) {
  auto *p = static_cast<pair_t *>(ud);
  if (p->set->selected == p)
    session_callback_canwrite(p->set->owner);
  else
    session_set_writable(ps, 0);
}

// Counts a pair as alive unless its state has the DOWN flag, so pairs still connecting or waiting
// for a retry keep the owner up.
int alive_of(void *e, void *) {
  auto *p = static_cast<pair_t *>(e);
  return (p->s->state & SESSION_STATE_DOWN) ? 0 : 1;
}

void retry_fired(const char *name, void *ud) {
  auto *set = static_cast<tcp2p_set *>(ud);
  // The name is released first, so a pair refused again can arm a new timer under it.
  lm(set)->timer_free(li(set), name);
  for (pair_t *&slot : set->pending) {
    pair_t *p = slot;
    if (!p) continue;
    // Emptied before the start, so the slot is free if this pair is refused once more. got
    // restarts at 0 because a new connection carries a new packet from its first byte.
    slot = nullptr;
    p->got = 0;
    session_start(p->s);
  }
}

// Decides what a lost pair means. Losing the selected pair takes the owner down, a refused one is
// queued for retry while time remains, and any other is stopped. The owner also goes down when the
// last living pair is gone.
void pair_disconnected(session_t *ps, void *ud) {
  auto *p = static_cast<pair_t *>(ud);
  tcp2p_set *set = p->set;
  // Counted from m_new, which sets created.
  uint64_t elapsed = g_cur_rel_time_ms - set->created;
  if (set->selected == p) {
    TPLOG(LOGLEV_INFO, "remote:%s selected pair %s:%u@%s:%u fd:%d disconnected, state=0x%x", rname(set),
          p->local.c_str(), p->lport, p->remote.c_str(), p->rport, ps->fd, ps->state);
    // Detached before the owner is told, so that I/O from its callback gets -1 instead of using a
    // dead socket.
    set->selected = nullptr;
    set->owner->fd = -1;
    pair_stop(p);
    owner_down(set, SESSION_REASON_ERROR);
    return;
  }
  if (!set->selected && (ps->state & SESSION_REASON_REFUSED) && elapsed < (uint64_t)k_check_ms) {
    // Takes the first free slot. With all 64 in use the loop falls through, and the pair is
    // stopped for good like any other failure.
    for (pair_t *&slot : set->pending) {
      if (slot) continue;
      TPLOG(LOGLEV_DEBUG, "remote:%s connection(%s:%u@%s:%u) fd:%d state=0x%x refused, retry again...", rname(set),
            p->local.c_str(), p->lport, p->remote.c_str(), p->rport, ps->fd, ps->state);
      pair_stop(p);
      slot = p;
      // Makes the waiting pair count in alive_of; otherwise another pair's failure could end the
      // owner while a retry is still due.
      ps->state = SESSION_STATE_CONNECTING;
      // One timer serves all waiting pairs. If it was armed 15 ms ago, a pair queued now restarts
      // after about 5 ms, and the failed timer_new is harmless.
      if (lm(set)->timer_new(li(set), set->t_retry.c_str(), k_retry_ms, retry_fired, set) != 0)
        TPLOG(LOGLEV_TRACE, "retry timer already armed");
      return;
    }
  }
  pair_stop(p);
  if (!set->selected && list_foreach(set->pairs, alive_of, nullptr) == 0) {
    TPLOG(LOGLEV_INFO, "remote:%s connection(%s:%u@%s:%u) fd:%d disconnected, state=0x%x", rname(set),
          p->local.c_str(), p->lport, p->remote.c_str(), p->rport, ps->fd, ps->state);
    owner_down(set, SESSION_REASON_ERROR);
  }
}

int start_pair(void *e, void *) {
  auto *p = static_cast<pair_t *>(e);
  // Such a pair gets no disconnect event of its own, so without a selection the owner ends through
  // check_fired.
  if (session_start(p->s) != 0) p->s->state = SESSION_STATE_CONNECTING;  // alive without a socket
  return 0;
}

int start_all(tcp2p_set *set) {
  list_foreach(set->pairs, start_pair, nullptr);
  return 0;
}

// Runs on the callee only; the caller starts its pairs directly in m_connect.
void delay_fired(const char *name, void *ud) {
  auto *set = static_cast<tcp2p_set *>(ud);
  lm(set)->timer_free(li(set), name);
  int ret = start_all(set);
  TPLOG(LOGLEV_DEBUG, "conn_tcp2p_pairs_connect, ret = %d", ret);
}

void check_fired(const char *name, void *ud) {
  auto *set = static_cast<tcp2p_set *>(ud);
  lm(set)->timer_free(li(set), name);
  // With a pair selected the timer has nothing to do. Otherwise this ends the attempt, even while
  // pairs are still connecting.
  if (!set->selected) owner_down(set, SESSION_REASON_ETIMEDOUT);
}

// Tells whether a candidate is one of the owner's own addresses, which would make it connect to
// itself. Port and address text must both match. It walks local_addrs with the list's cursor, so
// no caller may be iterating that list.
bool is_own(session_t *owner, const session_addr_t *r) {
  for (auto *l = static_cast<session_addr_t *>(list_front(owner->local_addrs)); l;
       l = static_cast<session_addr_t *>(list_next(owner->local_addrs)))
    if (l->port == r->port && strcmp(l->address, r->address) == 0) return true;
  if (owner->local_addr6.address[0] && owner->local_addr6.port == r->port &&
      strcmp(owner->local_addr6.address, r->address) == 0)
    return true;
  return false;
}

// Creates a pair for each local and remote combination: 2 locals and 3 remotes give 6, less the
// self pairs. A pair that cannot be allocated is left out and the rest go on.
void build_pairs(tcp2p_set *set) {
  session_t *o = set->owner;
  // Snapshots: list cursors must not nest.
  std::vector<session_addr_t> locals, remotes;
  for (auto *l = static_cast<session_addr_t *>(list_front(o->local_addrs)); l;
       l = static_cast<session_addr_t *>(list_next(o->local_addrs)))
    locals.push_back(*l);
  for (auto *r = static_cast<session_addr_t *>(list_front(o->remote_addrs)); r;
       r = static_cast<session_addr_t *>(list_next(o->remote_addrs)))
    remotes.push_back(*r);
  for (const session_addr_t &l : locals) {
    for (const session_addr_t &r : remotes) {
      if (is_own(o, &r)) {
        TPLOG(LOGLEV_WARN, "remote:%s skip self pair %s:%u", rname(set), r.address, r.port);
        continue;
      }
      // Family 10 is AF_INET6 on Linux. Such a candidate uses the owner's IPv6 address when there
      // is one, instead of the list entry.
      const session_addr_t &side = (r.family == 10 && o->local_addr6.address[0]) ? o->local_addr6 : l;
      session_params_t sp{};
      sp.local_name = o->local_name;
      sp.remote_name = o->remote_name;
      sp.local_addr = side.address;
      sp.local_port = side.port;
      sp.remote_addr = r.address;
      sp.remote_port = r.port;
      sp.role = o->role;
      // The owner may supply another transport for its pairs; plain TCP is the default.
      sp.module = o->pair_module ? o->pair_module : &session_tcp_module;
      sp.loop = o->loop;
      sp.on_connected = pair_connected;
      sp.on_disconnected = pair_disconnected;
      sp.on_canread = pair_canread;
      sp.on_canwrite = pair_canwrite;
      auto *p = new (std::nothrow) pair_t();
      if (!p) continue;
      p->set = set;
      p->local = side.address;
      p->lport = side.port;
      p->remote = r.address;
      p->rport = r.port;
      sp.user_data = p;
      p->s = session_new(&sp);
      if (!p->s) {
        // Plain delete, because pair_free would use the session that was not created.
        delete p;
        continue;
      }
      if (r.family == 10 && side.address[0] && !strchr(side.address, ':')) {
        // An IPv6 candidate needs an IPv6 local side; the pair can never start.
        TPLOG(LOGLEV_DEBUG, "remote:%s pair(%s:%u@%s:%u) has no IPv6 local side", rname(set), side.address,
              side.port, r.address, r.port);
      }
      TPLOG(LOGLEV_DEBUG, "remote:%s pair(%s:%u@%s:%u) initialized", rname(set), side.address, side.port, r.address,
            r.port);
      // From here the list owns the pair and releases it through pair_free.
      list_push_back(set->pairs, p);
    }
  }
}

// ---- module operations ----

int m_new(session_t *owner, const session_params_t *) {
  auto *set = new (std::nothrow) tcp2p_set();
  if (!set) return -1;
  set->pairs = list_new(pair_free);
  if (!set->pairs) {
    delete set;
    return -1;
  }
  set->owner = owner;
  set->created = g_cur_rel_time_ms;
  uint32_t n = ++g_set_serial;
  std::string rn = owner->remote_name ? owner->remote_name : "";
  // For remote name "abc" and serial 7 this gives "session.tcp2p.delay.abc#7".
  set->t_delay = "session.tcp2p.delay." + rn + "#" + std::to_string(n);
  set->t_check = "session.tcp2p.timeout.check." + rn + "#" + std::to_string(n);
  set->t_retry = "session.tcp2p.retry." + rn + "#" + std::to_string(n);
  owner->module_data = set;
  return 0;
}

// Returns the set to its state before connecting. Timers go before the pairs, so none can fire on
// freed memory. The key and the set itself remain.
int m_close(session_t *owner) {
  tcp2p_set *set = set_of(owner);
  if (!set) return -1;
  for (pair_t *&slot : set->pending) slot = nullptr;
  if (lm(set)) {
    lm(set)->timer_free(li(set), set->t_delay.c_str());
    lm(set)->timer_free(li(set), set->t_check.c_str());
    lm(set)->timer_free(li(set), set->t_retry.c_str());
  }
  set->selected = nullptr;
  owner->fd = -1;
  list_clear(set->pairs);
  return 0;
}

int m_free(session_t *owner) {
  tcp2p_set *set = set_of(owner);
  if (!set) return -1;
  // Needs module_data still in place, since m_close finds the set through it; it is cleared only
  // at the end.
  m_close(owner);
  list_free(set->pairs);
  memset(set->key, 0, sizeof set->key);
  delete set;
  owner->module_data = nullptr;
  return 0;
}

int m_connect(session_t *owner) {
  tcp2p_set *set = set_of(owner);
  if (!set || !lm(set)) return -1;
  // Drops the pairs and timers of an earlier attempt, so connecting twice does not mix the two.
  m_close(owner);
  build_pairs(set);
  if (owner->role == 1)
    lm(set)->timer_new(li(set), set->t_delay.c_str(), k_delay_ms, delay_fired, set);
  else
    start_all(set);
  // Also covers an empty pair list: no pair can then report a disconnection, and only this timer
  // ends the attempt.
  lm(set)->timer_new(li(set), set->t_check.c_str(), k_check_ms, check_fired, set);
  return 0;
}

// Null before a selection and after the selected pair is lost; the I/O operations below turn that
// into -1.
session_t *sel(session_t *owner) {
  tcp2p_set *set = set_of(owner);
  return set && set->selected ? set->selected->s : nullptr;
}

int m_send(session_t *o, const void *d, int n) { return sel(o) ? session_send(sel(o), d, n) : -1; }
int m_recv(session_t *o, void *b, int n) { return sel(o) ? session_recv(sel(o), b, n) : -1; }
int m_writev(session_t *o, const struct iovec *v, int n) { return sel(o) ? session_writev(sel(o), v, n) : -1; }
int m_readv(session_t *o, struct iovec *v, int n) { return sel(o) ? session_readv(sel(o), v, n) : -1; }
// Either output may be null. Without a loop module *et becomes null, but the descriptor is still
// given.
int m_getet(session_t *o, et_t **et, int *fd) {
  session_t *s = sel(o);
  if (!s) return -1;
  if (et) *et = o->loop.module ? event_loop_get_et(o->loop.inst, s->fd) : nullptr;
  if (fd) *fd = s->fd;
  return 0;
}

}  // namespace

const session_module_t session_tcp2p_module = {
    "conn.tcp2p.module", m_new, m_free, m_connect, m_close, m_send, m_recv, m_writev, m_readv, m_getet,
};

// A refused key leaves the previous one in place. Both peers need the same key before version 2
// packets are exchanged.
extern "C" int tcp2p_set_key(session_t *owner, const void *key, int len) {
  tcp2p_set *set = set_of(owner);
  if (!set || !key || len < 1 || len > TCP2P_MAX_KEY) return -1;
  memcpy(set->key, key, (size_t)len);
  set->key_len = len;
  return 0;
}

extern "C" int tcp2p_has_key(session_t *owner) {
  tcp2p_set *set = set_of(owner);
  return set && set->key_len > 0;
}

extern "C" int tcp2p_pair_count(session_t *owner) {
  tcp2p_set *set = set_of(owner);
  return set ? list_size(set->pairs) : 0;
}

// Layout: w0 in bytes 0 to 3, 16 derived bytes, then a last word that is 2 for the keyed form and
// 0 otherwise.
extern "C" void tcp2p_make_valid(uint32_t version, int role, const uint8_t *key, int key_len, uint32_t w0,
                                 uint32_t peer_nonce, uint8_t out[TCP2P_VALID_LEN]) {
  memset(out, 0, TCP2P_VALID_LEN);
  put32(out, w0);
  if (version >= 2) {
    uint8_t in[13] = {'n', 'p', 't', 't', (uint8_t)(role ? 1 : 0)};
    put32(in + 5, w0);
    put32(in + 9, peer_nonce);
    uint8_t mac[20];
    // The caller signs 9 bytes: tag, role and w0. The callee signs 13, adding the caller's nonce,
    // which ties the answer to this connection. The role byte keeps an echoed caller packet from
    // passing as an answer.
    hmac_sha1(in, role ? 13u : 9u, key, (uint32_t)key_len, mac);
    memcpy(out + 4, mac, 16);
    put32(out + 20, 2);
    return;
  }
  // Sums wrap at 32 bits. For w0 = 1 the first word is 0x9E3779B1 + 0x165667B1 = 0xB48DE162.
  for (int i = 0; i < 4; i++) put32(out + 4 + 4 * i, w0 * k_mul[i] + k_add[i]);
}

// Rebuilds the packet from the w0 that pkt carries and compares all 24 bytes. my_nonce matters
// only for a version 2 answer, role 1.
extern "C" int tcp2p_check_valid(uint32_t version, int role, const uint8_t *key, int key_len, const uint8_t *pkt,
                                 uint32_t my_nonce) {
  uint8_t want[TCP2P_VALID_LEN];
  tcp2p_make_valid(version, role, key, key_len, get32(pkt), my_nonce, want);
  // Without a key a version 2 match proves nothing about the peer, so it is refused.
  if (version >= 2 && key_len <= 0) return 0;
  return memcmp(want, pkt, TCP2P_VALID_LEN) == 0 ? 1 : 0;
}
