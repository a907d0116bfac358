// The tunnel kinds' pure parts: the TCP peer-to-peer candidate list built
// from a probe record, the checks of a received list, the punch key both
// roles derive from one call setup, and the connected-state branch the kinds'
// handle callbacks share.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ikcp.h"
#include "nat_internal.h"
#include "tm.h"
#include "tphnd.h"
#include "tunnel_nptt.h"

namespace {

// ---- the list we send ----

struct probe_fixture {
  // Owns the mappings that info.maps points at, so the fixture must outlive every use of info and
  // must not be copied: a copy's info would still point into the first fixture's vector.
  std::vector<natport_map_t> maps;
  natport_info_t info{};
  explicit probe_fixture(std::vector<natport_map_t> m) : maps(std::move(m)) {
    // Taken from the member after the move, because m no longer holds the mappings by now.
    info.maps = maps.data();
    info.count = (int32_t)maps.size();
    info.map_cap = info.count;
  }
};

// Builds one mapping with zeroed remaining fields; snprintf keeps both addresses terminated and
// within their arrays.
natport_map_t map_of(const char *lip, uint32_t lport, const char *nip, uint32_t nport) {
  natport_map_t m{};
  snprintf(m.local_ip, sizeof m.local_ip, "%s", lip);
  m.local_port = lport;
  snprintf(m.nat_ip, sizeof m.nat_ip, "%s", nip);
  m.nat_port = nport;
  return m;
}

struct want_entry {
  uint32_t family;
  uint32_t ip;  // family 0
  const char *ip6;  // family 10
  uint32_t port;
};

struct list_case {
  const char *name;
  std::vector<natport_map_t> maps;
  std::vector<want_entry> want;
};

// The first mapping gives its local address and port, not its public one; later mappings give
// their public side. With public ports 40000, 40002 and 40004 the list is therefore local 40000,
// then public 40002 and 40004.
TEST(NpttList, FromProbeRecord) {
  const list_case cases[] = {
      {"one mapping: the local entry alone",
       {map_of("192.168.1.2", 40000, "203.0.113.101", 40000)},
       {{0, 0x0201A8C0u, nullptr, 40000}}},
      {"three mappings: local, then two public",
       {map_of("192.168.1.2", 40000, "203.0.113.101", 40000), map_of("192.168.1.2", 40000, "203.0.113.101", 40002),
        map_of("192.168.1.2", 40000, "203.0.113.101", 40004)},
       {{0, 0x0201A8C0u, nullptr, 40000}, {0, 0x657100CBu, nullptr, 40002}, {0, 0x657100CBu, nullptr, 40004}}},
      {"an IPv6 mapping: family 10 with 16 bytes",
       {map_of("192.168.1.2", 40000, "203.0.113.101", 40000), map_of("2001:db8:1::2", 40010, "2001:db8:1::2", 40010)},
       {{0, 0x0201A8C0u, nullptr, 40000}, {10, 0, "2001:db8:1::2", 40010}}},
      {"no mapping: no entry", {}, {}},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.name);
    probe_fixture p(c.maps);
    Tcpsession__HostPortInfo out[NPTT_MAX_LOCAL];
    uint8_t v6[NPTT_MAX_LOCAL][16];
    // The case without mappings passes a null record rather than an empty one, and expects a count
    // of 0.
    int n = nptt_build_ports(c.maps.empty() ? nullptr : &p.info, out, v6, NPTT_MAX_LOCAL);
    // Has to stop the test on a mismatch, since the loop below uses n to index c.want.
    ASSERT_EQ((int)c.want.size(), n);
    for (int i = 0; i < n; ++i) {
      const want_entry &w = c.want[i];
      EXPECT_EQ(w.family, out[i].family) << i;
      EXPECT_EQ(w.port, out[i].port) << i;
      EXPECT_EQ(0u, out[i].protocol) << i;
      EXPECT_EQ(0u, out[i].type) << i;
      if (w.family == 0) {
        EXPECT_EQ(w.ip, out[i].ip) << i;
        EXPECT_EQ(0u, out[i].ipv6.len) << i;
      } else {
        // The length must hold before memcmp reads 16 bytes from the entry.
        ASSERT_EQ(16u, out[i].ipv6.len) << i;
        uint8_t b[16];
        ASSERT_EQ(1, inet_pton(AF_INET6, w.ip6, b));
        EXPECT_EQ(0, memcmp(b, out[i].ipv6.data, 16)) << i;
      }
    }
  }
}

// ---- entries received ----

// The library's log in a file of this test, read back.
struct log_capture {
  std::string path;
  log_capture() {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/kinds_unit_XXXXXX";
    int fd = mkstemp(tmpl);
    // Only the name is needed from here on: the logger is given the path, and text() opens the
    // file separately.
    close(fd);
    path = tmpl;
    tp_set_logger(0, 1 << 20, 1, path.c_str());
  }
  ~log_capture() {
    // The logger lets go of this path before the file is removed.
    tp_reset_logger();
    unlink(path.c_str());
  }
  // Reads the whole file afresh on each call, so a later call also returns the lines of earlier
  // steps in the same test.
  std::string text() const {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// A received entry in short form. v6len is the length the message claims: 0 leaves the IPv6 field
// empty, and 15 gives a wrong length although 16 bytes are stored.
struct entry {
  uint32_t family;
  uint32_t ip;
  uint32_t port;
  int v6len;
};

// The returned records point into store, which the caller must keep alive and unchanged in size
// while it uses them.
std::vector<Tcpsession__HostPortInfo> make_entries(const std::vector<entry> &es, std::vector<uint8_t> &store) {
  // Sized once, before any pointer into it is taken; growing it inside the loop could move the
  // bytes under earlier records.
  store.assign(es.size() * 16, 0);
  std::vector<Tcpsession__HostPortInfo> out(es.size());
  for (size_t i = 0; i < es.size(); ++i) {
    tcpsession__host_port_info__init(&out[i]);
    out[i].family = es[i].family;
    out[i].ip = es[i].ip;
    out[i].port = es[i].port;
    out[i].protocol = 6;
    // The position in the message serves as type, so a parsed record can be traced back to its
    // entry.
    out[i].type = (uint32_t)i;
    if (es[i].v6len > 0) {
      uint8_t *b = &store[i * 16];
      inet_pton(AF_INET6, "2001:db8:2::2", b);
      out[i].ipv6.data = b;
      out[i].ipv6.len = (size_t)es[i].v6len;
    }
  }
  return out;
}

// The entries as a received message holds them, turned into records.
int parse(const std::vector<entry> &es, session_addr_t *out) {
  // store, recs and ptrs end with this function, so the tests can rely only on what the parser
  // wrote to out. out needs room for NPTT_MAX_REMOTE records.
  std::vector<uint8_t> store;
  auto recs = make_entries(es, store);
  std::vector<Tcpsession__HostPortInfo *> ptrs;
  for (auto &r : recs) ptrs.push_back(&r);
  return nptt_parse_ports("nas", ptrs.data(), (int)ptrs.size(), out);
}

TEST(NpttEntriesReceived, BoundedCheckedAndInOrder) {
  log_capture log;
  // 20 good entries: 16 records, one line saying so.
  {
    std::vector<entry> es;
    // Ports run from 40000 to 40019; the first 16 are kept, so the last record has port 40015.
    for (uint32_t i = 0; i < 20; ++i) es.push_back({0, 0x657100CBu, 40000 + i, 0});
    session_addr_t out[NPTT_MAX_REMOTE];
    int n = parse(es, out);
    ASSERT_EQ(16, n);
    for (int i = 0; i < n; ++i) {
      EXPECT_STREQ("203.0.113.101", out[i].address);
      EXPECT_EQ(40000u + (uint32_t)i, out[i].port);
      // The parser carries protocol over into reserved1 and type into reserved2.
      EXPECT_EQ(6u, out[i].reserved1);
      EXPECT_EQ((uint32_t)i, out[i].reserved2);
    }
    EXPECT_NE(std::string::npos, log.text().find("NPTT:remote: nas ports 20, used 16"));
  }
  // Bad entries are skipped with their line; the good ones keep the
  // message's order.
  struct bad_case {
    entry e;
    const char *line;
  };
  // One reason for refusal per row: an unknown family, port 0, a port above 65535, a zero IPv4
  // address, and an IPv6 address of 15 bytes.
  const bad_case bad[] = {
      {{3, 0x657100CBu, 40000, 0}, "NPTT:skip port entry 1: family 3 port 40000"},
      {{0, 0x657100CBu, 0, 0}, "NPTT:skip port entry 2: family 0 port 0"},
      {{0, 0x657100CBu, 70000, 0}, "NPTT:skip port entry 3: family 0 port 70000"},
      {{0, 0, 40001, 0}, "NPTT:skip port entry 4: family 0 port 40001"},
      {{10, 0, 40002, 15}, "NPTT:skip port entry 5: family 10 port 40002"},
  };
  // The good entry at position 0 puts the bad ones at 1 to 5, the numbers their log lines must
  // show. The two good ones added after them sit at 6 and 7.
  std::vector<entry> es = {{0, 0x0201A8C0u, 41000, 0}};
  for (const bad_case &b : bad) es.push_back(b.e);
  // Here ip is 0 and the entry still passes: a zero ip counts against family 0 only.
  es.push_back({10, 0, 41002, 16});
  es.push_back({0, 0x657100CBu, 41003, 0});
  session_addr_t out[NPTT_MAX_REMOTE];
  int n = parse(es, out);
  ASSERT_EQ(3, n);
  EXPECT_STREQ("192.168.1.2", out[0].address);
  EXPECT_EQ(41000u, out[0].port);
  EXPECT_EQ(0u, out[0].family);
  EXPECT_STREQ("2001:db8:2::2", out[1].address);
  EXPECT_EQ(41002u, out[1].port);
  EXPECT_EQ(10u, out[1].family);
  EXPECT_STREQ("203.0.113.101", out[2].address);
  EXPECT_EQ(41003u, out[2].port);
  std::string text = log.text();
  for (const bad_case &b : bad) EXPECT_NE(std::string::npos, text.find(b.line)) << b.line;
}

// ---- the punch key ----

std::vector<uint8_t> given_key;
// Stands in for the call that hands the key to the handle. It copies the bytes, so the comparison
// does not depend on how long the key buffer lives, and it ignores the handle, which lets the test
// pass null.
int record_key(tphnd_t *, const void *key, int len) {
  given_key.assign(static_cast<const uint8_t *>(key), static_cast<const uint8_t *>(key) + len);
  return 0;
}

std::vector<uint8_t> sha256_of(const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> out(32);
  // The last argument 0 selects SHA-256 rather than SHA-224.
  mbedtls_sha256_ret(bytes.data(), bytes.size(), out.data(), 0);
  return out;
}

struct key_case {
  const char *name;
  std::vector<uint8_t> aeskey;
  std::string token;
  uint32_t conv;
};

// The seam is global and stays set until the last line of this test takes it out; the next test
// needs it absent.
TEST(NpttPunchKey, BothRolesGiveTheHandleTheSameKey) {
  nptt_set_key_seam(record_key);
  const key_case cases[] = {
      {"key and token", std::vector<uint8_t>(32, 0xA5), std::string(1024, 't'), 0x01020304u},
      {"token only", {}, "tok", 7},
      {"neither: the conversation id alone", {}, "", 0xCAFEBABEu},
  };
  for (const key_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The hashed bytes are the AES key, the token without its terminator, then the conversation id
    // with its low byte first. For "tok" and 7 that is 74 6F 6B 07 00 00 00; an empty part adds
    // nothing, not even a length.
    std::vector<uint8_t> bytes = c.aeskey;
    bytes.insert(bytes.end(), c.token.begin(), c.token.end());
    for (int i = 0; i < 4; ++i) bytes.push_back((uint8_t)(c.conv >> (8 * i)));
    std::vector<uint8_t> want = sha256_of(bytes);

    // Caller: the manager's session parameters.
    std::vector<uint8_t> key = c.aeskey;
    std::string token = c.token;
    tunswap_t mine{};
    mine.aeskey = key.empty() ? nullptr : key.data();
    mine.aeskey_len = (uint32_t)key.size();
    mine.access_token = token.empty() ? nullptr : token.data();
    mine.kcp_conv = c.conv;
    // Emptied before each call, so a key left from the previous one cannot pass the comparison.
    given_key.clear();
    ASSERT_EQ(0, nptt_give_punch_key(nullptr, &mine));
    EXPECT_EQ(want, given_key);

    // Callee: the request as it arrives, with authInfo and without.
    for (bool with_auth : {true, false}) {
      SCOPED_TRACE(with_auth ? "authInfo" : "flat fields");
      Tcpsession__SwapAuthInfo ai;
      tcpsession__swap_auth_info__init(&ai);
      Tcpsession__Tcp2pMakeCallReq m;
      tcpsession__tcp2p_make_call_req__init(&m);
      m.localpeerid = (char *)"desk";
      m.remotepeerid = (char *)"nas";
      m.kcpconv = c.conv;
      m.aeskey.data = key.empty() ? nullptr : key.data();
      m.aeskey.len = key.size();
      // An empty token arrives here as an empty string, while the caller's record above has a null
      // pointer; both must give the same key.
      m.access_token = token.data();
      if (with_auth) {
        // authInfo repeats the flat values, so both shapes of the request must lead to the same
        // key.
        ai.kcpconv = c.conv;
        ai.aeskey = m.aeskey;
        ai.access_token = token.data();
        ai.punchver = 2;
        m.authinfo = &ai;
      }
      // Left uninitialised on purpose of the check: nptt_record_of_req has to set every field that
      // the key derivation reads.
      tunswap_t est;
      nptt_record_of_req(&m, &est);
      EXPECT_STREQ("desk", est.caller);
      EXPECT_EQ(1, est.role);
      given_key.clear();
      ASSERT_EQ(0, nptt_give_punch_key(nullptr, &est));
      EXPECT_EQ(want, given_key);
    }
  }
  nptt_set_key_seam(nullptr);
}

// The real handle refuses a key for a handle of another kind, so the seam is
// what the test sees; without the seam a null handle is refused.
TEST(NpttPunchKey, RealHandleRefusesNoHandle) {
  tunswap_t ts{};
  ts.kcp_conv = 1;
  EXPECT_NE(0, nptt_give_punch_key(nullptr, &ts));
}

// ---- the connected-state branch every kind's handle callback shares ----

std::vector<std::string> g_notes;
// The notes include the kind, so a callback given the wrong kind fails the comparison too.
void note_canread(const char *peer, int kind, tm_mgr_t *) {
  g_notes.push_back(std::string("canread ") + peer + " " + std::to_string(kind));
}
void note_canwrite(const char *peer, int kind, tm_mgr_t *) {
  g_notes.push_back(std::string("canwrite ") + peer + " " + std::to_string(kind));
}
void note_disconnect(const char *peer, int kind, tm_mgr_t *) {
  g_notes.push_back(std::string("disconnect ") + peer + " " + std::to_string(kind));
}
void note_connected(const char *peer, int kind, tm_mgr_t *) {
  g_notes.push_back(std::string("connected ") + peer + " " + std::to_string(kind));
}

// Readiness reaches the manager only while the tunnel is connected (before,
// the bytes are not the session's yet); a time-out or an error ends the kind
// in any state, without reading the tunnel record, which the LAN kind has
// released by then (a null record here).
TEST(KindConnEvent, ReadinessOnlyWhenConnectedAnEndAlways) {
  char peer[] = "nas";
  tm_mgr_t tm{};
  tm.remote_peerid = peer;
  // No row expects this callback; it is set so that an unwanted call would show up as an extra
  // note.
  tm.connected_notify = note_connected;
  tm.disconnect_notify = note_disconnect;
  tm.canread_notify = note_canread;
  tm.canwrite_notify = note_canwrite;
  struct row {
    int event;
    uint32_t state;  // TUNNEL_STATE_NOTRUN: no record at all
    int handled;
    const char *note;  // without the kind
  };
  const row rows[] = {
      {TPHND_EVT_READABLE, TUNNEL_STATE_CONNECTED, 1, "canread nas"},
      {TPHND_EVT_READABLE, TUNNEL_STATE_CONNECTING, 0, nullptr},
      {TPHND_EVT_READABLE, TUNNEL_STATE_FAIL, 0, nullptr},
      {TPHND_EVT_WRITABLE, TUNNEL_STATE_CONNECTED, 1, "canwrite nas"},
      {TPHND_EVT_WRITABLE, TUNNEL_STATE_INIT, 0, nullptr},
      {TPHND_EVT_TIMEOUT, TUNNEL_STATE_NOTRUN, 1, "disconnect nas"},
      {TPHND_EVT_ERROR, TUNNEL_STATE_NOTRUN, 1, "disconnect nas"},
      {TPHND_EVT_CONNECTED, TUNNEL_STATE_CONNECTED, 0, nullptr},
  };
  // Every row runs for each of the four kinds, since the outcome may differ only in the kind
  // number passed on.
  for (int kind : {TUNNEL_NPTU, TUNNEL_RELAY, TUNNEL_LAN, TUNNEL_NPTT}) {
    for (const row &r : rows) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " event " + std::to_string(r.event) + " state " +
                   std::to_string(r.state));
      g_notes.clear();
      tm_tunnel_t tunnel{};
      tunnel.state = r.state;
      tunnel.ptb = &tm;
      // With a null record the peer name can come only from the manager, which is passed
      // separately.
      const tm_tunnel_t *rec = r.state == TUNNEL_STATE_NOTRUN ? nullptr : &tunnel;
      EXPECT_EQ(tm_kind_conn_event(&tm, rec, kind, r.event), r.handled);
      // A row without a note expects an empty list, so comparing whole lists also catches a
      // callback that should not have run or ran twice.
      std::vector<std::string> want;
      if (r.note) want.push_back(std::string(r.note) + " " + std::to_string(kind));
      EXPECT_EQ(g_notes, want);
    }
  }
}

}  // namespace
