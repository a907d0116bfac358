// config.ini read into the checked record: a table of files, each with the
// result, the refused key (in err) or the fields and warnings it must give.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvch_cfg.h"

namespace {

using IniPtr = std::unique_ptr<ini_t, decltype(&ini_free)>;

// Servers that are not the built-in ones, so only the case's own warnings show.
const std::string kServers = "[stun]\naddr = stun.example:3479\n[sip]\naddr = sip.example\n";

// Copies the warnings into strings so that one comparison checks their number, order and exact
// text.
std::vector<std::string> warnings(const qvch_cfg_t &cfg) {
  std::vector<std::string> w;
  for (int i = 0; i < cfg.nwarn; ++i) w.emplace_back(cfg.warn[i]);
  return w;
}

// One row of the table: a file's text and what reading it must give. The loop calls check only for
// accepted rows, so a refused row passes null for it, while an accepted row needs a real function
// because calling an empty std::function throws.
struct Case {
  const char *name;
  std::string text;
  // Compared as a prefix, so a row may give just the section, key and value, or go on into the
  // reason where the wording matters.
  const char *refused;  // null: accepted; else the start of err
  std::function<void(const qvch_cfg_t &)> check;
};

// Each row goes through the real INI reader and then qvch_cfg_read. kServers ends inside [sip], so
// a row that appends a bare "tls = yes" sets the [sip] key; a key of another section needs its
// header first.
TEST(ConfigRecord, Table) {
  // The two sides of the peerid length limit: 63 characters are accepted, 64 are refused.
  const std::string id63(63, 'a'), id64(64, 'a');
  const std::vector<Case> table = {
      {"empty file: every default", "", nullptr,
       [](const qvch_cfg_t &c) {
         EXPECT_EQ(c.peerid, nullptr);
         EXPECT_STREQ(c.listen_host, "127.0.0.1");
         EXPECT_EQ(c.listen_port, 16880);
         EXPECT_EQ(c.appgroup, nullptr);
         EXPECT_EQ(c.refresh, 0);
         EXPECT_STREQ(c.stun_host, QVCH_DEFAULT_STUN_HOST);
         EXPECT_EQ(c.stun_port, 3479);
         EXPECT_STREQ(c.sip_host, QVCH_DEFAULT_SIP_HOST);
         EXPECT_EQ(c.sip_port, 443);
         EXPECT_EQ(c.sip_tls, 1);
         EXPECT_EQ(c.sip_cert, nullptr);
         EXPECT_EQ(c.sip_pubkey, nullptr);
         EXPECT_EQ(c.report_host, nullptr);
         // The default holds even though no report server is set.
         EXPECT_EQ(c.report_tls, 1);
         EXPECT_EQ(c.report_cert, nullptr);
         EXPECT_EQ(c.log_lev, 3);
         // 50 * 1024 * 1024.
         EXPECT_EQ(c.log_maxsize, 52428800);
         EXPECT_STREQ(c.log_path, "./qvp2p_http.log");
         // Both servers fall back to built-in hosts here, yet one warning covers them. ASSERT
         // guards the read of warn[0] below; inside a lambda it leaves only the lambda, so the
         // later rows still run.
         ASSERT_EQ(c.nwarn, 1);
         EXPECT_NE(std::string(c.warn[0]).find("never resolve"), std::string::npos) << c.warn[0];
       }},
      {"a full file",
       "[local]\npeerid = Peer-1.a_b\nlisten = 127.0.0.1:0\nappgroup = Z123456789.QVP2P\nrefresh = 1\n"
       "[stun]\naddr = stun.example:3478\n"
       "[sip]\naddr = sip.example%3A8443\ntls = 1\ncert = /etc/ca.pem\npubkey = /etc/pub.pem\n"
       "[report]\naddr = [::1]:446\ncert = /etc/rca.pem\n"
       "[log]\nlev = 0\nmaxsize = 65536\npath = /tmp/q.log\n",
       nullptr,
       [](const qvch_cfg_t &c) {
         EXPECT_STREQ(c.peerid, "Peer-1.a_b");
         EXPECT_STREQ(c.listen_host, "127.0.0.1");
         // A written 0 is kept and not replaced by the default 16880.
         EXPECT_EQ(c.listen_port, 0);
         EXPECT_STREQ(c.appgroup, "Z123456789.QVP2P");
         EXPECT_EQ(c.refresh, 1);
         EXPECT_STREQ(c.stun_host, "stun.example");
         EXPECT_EQ(c.stun_port, 3478);
         EXPECT_STREQ(c.sip_host, "sip.example");
         EXPECT_EQ(c.sip_port, 8443);
         EXPECT_STREQ(c.sip_cert, "/etc/ca.pem");
         EXPECT_STREQ(c.sip_pubkey, "/etc/pub.pem");
         // The value starts with "[" but is no section header, because the INI reader looks for
         // one only where a token starts and here the key comes first. The address parser then
         // strips the brackets.
         EXPECT_STREQ(c.report_host, "::1");
         EXPECT_EQ(c.report_port, 446);
         // The file has no tls key under [report], so this is the default.
         EXPECT_EQ(c.report_tls, 1);
         EXPECT_STREQ(c.report_cert, "/etc/rca.pem");
         EXPECT_EQ(c.log_lev, 0);
         EXPECT_EQ(c.log_maxsize, 65536);
         EXPECT_STREQ(c.log_path, "/tmp/q.log");
         // Also shows that maxsize = 65536, exactly the minimum, is accepted without a warning.
         EXPECT_EQ(c.nwarn, 0);
       }},
      {"[sip] tls = 0 drops the cert and warns",
       "[stun]\naddr = stun.example\n[sip]\naddr = sip.example\ntls = 0\ncert = /etc/ca.pem\n", nullptr,
       [](const qvch_cfg_t &c) {
         EXPECT_EQ(c.sip_tls, 0);
         EXPECT_EQ(c.sip_cert, nullptr);
         // The whole list is compared, so an extra warning about the dropped cert would fail the
         // row.
         EXPECT_EQ(warnings(c),
                   std::vector<std::string>{"[sip] tls = 0: session keys and access tokens travel in clear"});
       }},
      {"tls = yes", kServers + "tls = yes\n", "[sip] tls = yes", nullptr},
      {"tls = 2", kServers + "tls = 2\n", "[sip] tls = 2", nullptr},
      {"[report] tls = yes", kServers + "[report]\ntls = yes\n", "[report] tls = yes", nullptr},
      {"lev = abc", kServers + "[log]\nlev = abc\n", "[log] lev = abc", nullptr},
      {"lev = 3 with a note", kServers + "[log]\nlev = 3 # note\n", nullptr,
       [](const qvch_cfg_t &c) { EXPECT_EQ(c.log_lev, 3); }},
      {"lev = 9 turns logging off", kServers + "[log]\nlev = 9\n", nullptr,
       [](const qvch_cfg_t &c) { EXPECT_EQ(c.log_lev, QVCH_LOG_OFF); }},
      {"lev = -1 turns logging off", kServers + "[log]\nlev = -1\n", nullptr,
       [](const qvch_cfg_t &c) { EXPECT_EQ(c.log_lev, QVCH_LOG_OFF); }},
      {"lev = 3x", kServers + "[log]\nlev = 3x\n", "[log] lev = 3x", nullptr},
      {"lev overflows int", kServers + "[log]\nlev = 2147483648\n", "[log] lev = 2147483648", nullptr},
      {"report address without a port sets nothing", kServers + "[report]\naddr = h\ntls = 0\n", nullptr,
       [](const qvch_cfg_t &c) {
         // A report server needs a written port; without one the address is ignored with a
         // warning, not refused.
         EXPECT_EQ(c.report_host, nullptr);
         ASSERT_EQ(c.nwarn, 1);  // the missing port, not tls, which has no server to apply to
         EXPECT_NE(std::string(c.warn[0]).find("[report] addr"), std::string::npos) << c.warn[0];
       }},
      {"report address with tls = 0", kServers + "[report]\naddr = r.example:446\ntls = 0\ncert = /c\n", nullptr,
       [](const qvch_cfg_t &c) {
         EXPECT_STREQ(c.report_host, "r.example");
         EXPECT_EQ(c.report_port, 446);
         EXPECT_EQ(c.report_tls, 0);
         // The file names /c, but with tls = 0 the cert is dropped, as for [sip].
         EXPECT_EQ(c.report_cert, nullptr);
         EXPECT_EQ(warnings(c),
                   std::vector<std::string>{"[report] tls = 0: session keys and access tokens travel in clear"});
       }},
      {"report port above 65535", kServers + "[report]\naddr = r:65536\n", "[report] addr = r:65536", nullptr},
      {"sip address without a host", "[sip]\naddr = :443\n", "[sip] addr = :443", nullptr},
      {"sip address with port 0", "[sip]\naddr = h:0\n", "[sip] addr = h:0", nullptr},
      {"stun port above 65535", "[stun]\naddr = h:99999\n", "[stun] addr = h:99999", nullptr},
      {"listen address without a host", "[local]\nlisten = :80\n", "[local] listen = :80", nullptr},
      // A port that is not a whole number is refused, never read as another port.
      {"listen port abc", kServers + "[local]\nlisten = 127.0.0.1:abc\n",
       "[local] listen = 127.0.0.1:abc: the port is not a whole number from 0 to 65535", nullptr},
      {"listen port -1", kServers + "[local]\nlisten = 127.0.0.1:-1\n", "[local] listen = 127.0.0.1:-1: the port",
       nullptr},
      {"listen port 44x", kServers + "[local]\nlisten = 127.0.0.1:44x\n", "[local] listen = 127.0.0.1:44x: the port",
       nullptr},
      {"sip port 44x", "[stun]\naddr = stun.example\n[sip]\naddr = 127.0.0.1:44x\n",
       "[sip] addr = 127.0.0.1:44x: the port is not a whole number from 1 to 65535", nullptr},
      {"stun port abc", "[stun]\naddr = h:abc\n", "[stun] addr = h:abc: the port", nullptr},
      {"report port 44x", kServers + "[report]\naddr = r.example:44x\n", "[report] addr = r.example:44x: the port",
       nullptr},
      {"stored forms: %3A, quoted blanks, a note, listen port 0",
       "[local]\nlisten = 127.0.0.1%3A0\n[stun]\naddr = \" stun.example:3478 \"\n"
       "[sip]\naddr = sip.example:443 # the hub\n[report]\naddr = r.example%3a446\n",
       nullptr,
       [](const qvch_cfg_t &c) {
         EXPECT_STREQ(c.listen_host, "127.0.0.1");
         EXPECT_EQ(c.listen_port, 0);
         // The INI reader keeps the blanks inside the quotes, so it is the address parser that has
         // to remove them.
         EXPECT_STREQ(c.stun_host, "stun.example");
         EXPECT_EQ(c.stun_port, 3478);
         EXPECT_STREQ(c.sip_host, "sip.example");
         // The INI reader leaves "# the hub" in an unquoted value; the address parser cuts it off,
         // and without that the row would be refused.
         EXPECT_EQ(c.sip_port, 443);
         EXPECT_STREQ(c.report_host, "r.example");
         EXPECT_EQ(c.report_port, 446);
         EXPECT_EQ(c.nwarn, 0);
       }},
      {"report port 0 sets nothing", kServers + "[report]\naddr = r.example:0\n", nullptr,
       [](const qvch_cfg_t &c) {
         // Port 0 is treated like a missing port here, whereas the same port in [sip] addr refuses
         // the file.
         EXPECT_EQ(c.report_host, nullptr);
         ASSERT_EQ(c.nwarn, 1);
         EXPECT_NE(std::string(c.warn[0]).find("[report] addr"), std::string::npos) << c.warn[0];
       }},
      {"listen host alone takes the default port", kServers + "[local]\nlisten = 0.0.0.0\n", nullptr,
       [](const qvch_cfg_t &c) {
         EXPECT_STREQ(c.listen_host, "0.0.0.0");
         EXPECT_EQ(c.listen_port, 16880);
       }},
      {"peerid of 63 characters", kServers + "[local]\npeerid = " + id63 + "\n", nullptr,
       [id63](const qvch_cfg_t &c) { EXPECT_STREQ(c.peerid, id63.c_str()); }},
      {"peerid of 64 characters", kServers + "[local]\npeerid = " + id64 + "\n", "[local] peerid = aaaa", nullptr},
      {"peerid with a blank", kServers + "[local]\npeerid = a b\n", "[local] peerid = a b", nullptr},
      {"peerid with a control character", kServers + "[local]\npeerid = a\x1b[2Jb\n", "[local] peerid = a?[2Jb",
       nullptr},
      {"appgroup with '/'", kServers + "[local]\nappgroup = a/b\n", "[local] appgroup = a/b", nullptr},
      {"appgroup of 31 characters", kServers + "[local]\nappgroup = " + std::string(31, 'g') + "\n",
       "[local] appgroup = ggg", nullptr},
      {"maxsize = 10 is raised", kServers + "[log]\nmaxsize = 10\n", nullptr,
       [](const qvch_cfg_t &c) {
         // A value that is too small is corrected and reported, unlike a malformed number such as
         // lev = 3x, which refuses the file.
         EXPECT_EQ(c.log_maxsize, 65536);
         EXPECT_EQ(warnings(c), std::vector<std::string>{"[log] maxsize = 10: raised to 65536"});
       }},
      {"refresh = 2 is on", kServers + "[local]\nrefresh = 2\n", nullptr,
       [](const qvch_cfg_t &c) { EXPECT_EQ(c.refresh, 1); }},
      {"refresh = on", kServers + "[local]\nrefresh = on\n", "[local] refresh = on", nullptr},
      {"authfile and allow_remote", kServers + "[local]\nauthfile = auth\nallow_remote = 1\n", nullptr,
       [](const qvch_cfg_t &c) {
         EXPECT_STREQ(c.authfile, "auth");
         EXPECT_EQ(c.allow_remote, 1);
       }},
      {"allow_remote off by default", kServers, nullptr,
       [](const qvch_cfg_t &c) {
         EXPECT_EQ(c.authfile, nullptr);
         EXPECT_EQ(c.allow_remote, 0);
       }},
      {"allow_remote = 2", kServers + "[local]\nallow_remote = 2\n", "[local] allow_remote = 2", nullptr},
      {"allow_remote = yes", kServers + "[local]\nallow_remote = yes\n", "[local] allow_remote = yes", nullptr},
      {"one built-in host", "[stun]\naddr = stun.example\n[sip]\naddr = SIP.qvp2p.invalid:443\n", nullptr,
       [](const qvch_cfg_t &c) {
         ASSERT_EQ(c.nwarn, 1);
         // The file writes "SIP" in capitals and the warning prints the lower-case name, so the
         // built-in host must be recognised without regard to case.
         EXPECT_NE(std::string(c.warn[0]).find("[sip] addr: the built-in host sip.qvp2p.invalid never resolves"),
                   std::string::npos)
             << c.warn[0];
       }},
      {"every warning at once",
       "[sip]\ntls = 0\n[report]\naddr = r.example:446\ntls = 0\n[log]\nmaxsize = -5\n", nullptr,
       [](const qvch_cfg_t &c) {
         // One for the built-in servers, as neither section gives an addr, one for each tls = 0,
         // and one for maxsize, where a negative number is raised like any small one.
         EXPECT_EQ(c.nwarn, 4);
         EXPECT_EQ(c.log_maxsize, 65536);
       }},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.name);
    // The size is passed, so the text needs no terminator, and the empty file goes in with length
    // 0. The pointer frees the record at the end of each turn, also when an ASSERT returns early.
    IniPtr ini(ini_load_mem(c.text.data(), c.text.size()), ini_free);
    ASSERT_NE(ini, nullptr);
    // Deliberately left unset: qvch_cfg_read has to fill the record on refusal too, since the
    // checks and the free below read it either way.
    qvch_cfg_t cfg;
    char err[128];
    int rc = qvch_cfg_read(ini.get(), &cfg, err, sizeof err);
    if (c.refused) {
      EXPECT_EQ(rc, -1);
      // rfind with position 0 can match only at the start, so this means "err begins with
      // refused"; anything else gives npos.
      EXPECT_EQ(std::string(err).rfind(c.refused, 0), 0u) << "err: " << err;
      EXPECT_EQ(cfg.listen_host, nullptr);  // nothing left to free
      EXPECT_EQ(cfg.sip_host, nullptr);
    } else {
      // ASSERT, because check would read fields of a refused record. Here it ends the whole test,
      // so later rows do not run.
      ASSERT_EQ(rc, 0) << err;
      // err was not initialised, so success must write an empty string into it.
      EXPECT_STREQ(err, "");
      c.check(cfg);
    }
    // Runs for refused rows as well, so the free must accept the record a refusal leaves.
    qvch_cfg_free(&cfg);
  }
}

// Null arguments and a short err buffer, which the table never passes. One cfg is used throughout,
// so it is also read into again after being freed.
TEST(ConfigRecord, NullInputs) {
  qvch_cfg_t cfg;
  EXPECT_EQ(qvch_cfg_read(nullptr, &cfg, nullptr, 0), 0);  // reads as an empty file
  EXPECT_STREQ(cfg.sip_host, QVCH_DEFAULT_SIP_HOST);
  qvch_cfg_free(&cfg);
  qvch_cfg_free(&cfg);  // twice is harmless
  EXPECT_EQ(cfg.sip_host, nullptr);
  EXPECT_EQ(qvch_cfg_read(nullptr, nullptr, nullptr, 0), -1);

  const std::string text = "[log]\nlev = abc\n";
  IniPtr ini(ini_load_mem(text.data(), text.size()), ini_free);
  // A refusal has a message to write, so this covers the path where there is nowhere to put it.
  EXPECT_EQ(qvch_cfg_read(ini.get(), &cfg, nullptr, 0), -1);  // no err buffer
  char small[8];
  EXPECT_EQ(qvch_cfg_read(ini.get(), &cfg, small, sizeof small), -1);
  // Eight bytes hold seven characters of "[log] lev = abc" and the NUL.
  EXPECT_STREQ(small, "[log] l");  // cut, still terminated
}

}  // namespace
