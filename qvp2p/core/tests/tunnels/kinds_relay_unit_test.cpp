// The relay kind's check of the relay address named in the call setup: what
// the callee (through the signalling server) may point the caller's relay
// connection at. A refused address fails the kind before any handle exists.
#include <gtest/gtest.h>

#include <string>

#include "tcpsession.pb-c.h"
#include "tp_errors.h"
#include "tunnel_relay.h"

namespace {

struct relay_case {
  std::string host;
  uint32_t port;
  bool ok;
};

TEST(KindsRelay, RelayAddressTable) {
  const relay_case cases[] = {
      {"", 3478, false},
      {"0.0.0.0", 3478, false},
      {"0.1.2.3", 3478, false},
      {"127.0.0.1", 3478, false},
      {"127.9.9.9", 3478, false},
      {"224.0.0.1", 3478, false},
      {"239.255.255.250", 3478, false},
      {"255.255.255.255", 3478, false},
      {"169.254.1.1", 3478, false},
      {"::", 3478, false},
      {"::1", 3478, false},
      {"[::1]", 3478, false},
      {"ff02::1", 3478, false},
      {"fe80::1", 3478, false},
      {"::ffff:127.0.0.1", 3478, false},
      {std::string(300, 'a'), 3478, false},
      {std::string(254, 'a'), 3478, false},
      {"relay example", 3478, false},
      {"relay.example\n", 3478, false},
      {"relay.\x01xample", 3478, false},
      {"203.0.113.12", 0, false},
      {"203.0.113.12", 70000, false},
      {"relay.example", 3478, true},
      {"203.0.113.12", 3478, true},
      {"203.0.113.12", 1, true},
      {"203.0.113.12", 65535, true},
      {std::string(253, 'a'), 5349, true},
      {"2001:db8::12", 3478, true},
      {"10.0.0.5", 3478, true},
  };
  for (const relay_case &c : cases) {
    SCOPED_TRACE(c.host.size() > 40 ? std::to_string(c.host.size()) + " characters" : "\"" + c.host + "\"");
    SCOPED_TRACE(c.port);
    EXPECT_EQ(c.ok ? 0 : TP_ERR_PARAM, tcprelay_check_relay(c.host.c_str(), c.port));
  }
  EXPECT_EQ(TP_ERR_PARAM, tcprelay_check_relay(nullptr, 3478));
}

// A refused relay never gets a handle: the tunnel keeps none, and a handle it
// had stays untouched (only a relay that passes replaces it).
TEST(KindsRelay, RefusedRelayMakesNoHandle) {
  const relay_case refused[] = {{"", 3478, false}, {"127.0.0.1", 3478, false}, {"::1", 3478, false},
                                {"relay.example", 0, false}, {"relay.example", 70000, false}};
  for (const relay_case &c : refused) {
    SCOPED_TRACE(c.host);
    tm_tunnel_t t{};
    Tcpsession__TurnSrvInfo ts = TCPSESSION__TURN_SRV_INFO__INIT;
    ts.host = const_cast<char *>(c.host.c_str());
    ts.port = c.port;
    ts.password = const_cast<char *>("secret");
    EXPECT_EQ(TP_ERR_PARAM, tcprelay_create_conn(&t, &ts, 77));
    EXPECT_EQ(nullptr, t.hnd);
  }
  tm_tunnel_t t{};
  EXPECT_EQ(TP_ERR_PARAM, tcprelay_create_conn(&t, nullptr, 77)) << "an exchange without tsInfo";
  EXPECT_EQ(nullptr, t.hnd);
}

}  // namespace
