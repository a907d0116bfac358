// The program's command line and configuration: exit statuses, messages,
// usage text, the checked files, the listen address, relative paths, the
// stop by SIGTERM, and the exported names. Each case writes its config.ini
// into a folder of its own; qvtestsrv serves signalling on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>

#include "support/daemon_proc.h"
#include "testbed_qvtestsrv.h"

using qvch_test::curl;
using qvch_test::DaemonProc;
using tolvan::testbed::QvTestSrv;

namespace {

const char *kAuth = "admin:Zq8-secret-Pw-77\n";

class DaemonCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv_ = new QvTestSrv({.rsa_key = true}); }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }

  // A config.ini: each override block comes first in its section, so its keys
  // win over the defaults that follow (the first of two equal keys wins).
  static std::string config(const std::string &local = "", const std::string &sip = "", const std::string &log = "",
                            bool with_local = true) {
    std::string t;
    if (with_local) t += "[local]\n" + local + "peerid = desk\nlisten = 127.0.0.1:0\nauthfile = auth\n\n";
    t += "[stun]\naddr = 127.0.0.1:3479\n\n";
    t += "[sip]\n" + sip + "addr = 127.0.0.1:" + std::to_string(srv_->sig_port()) + "\ntls = 0\npubkey = " +
         QvTestSrv::pki("sig_rsa.pub.pem") + "\n\n";
    t += "[log]\n" + log + "lev = 1\npath = d.log\n";
    return t;
  }

  static void prepare(DaemonProc &d, const std::string &cfg) {
    d.write("config.ini", cfg);
    d.write("auth", kAuth);
  }

  static QvTestSrv *srv_;
};
QvTestSrv *DaemonCli::srv_ = nullptr;

TEST_F(DaemonCli, HelpPrintsTheUsageOnStandardOutput) {
  for (const char *opt : {"-h", "--help"}) {
    SCOPED_TRACE(opt);
    DaemonProc d;
    ASSERT_TRUE(d.start({opt}));
    EXPECT_EQ(2, d.wait_exit());
    std::string out = d.out();
    EXPECT_EQ(0u, out.find(std::string("usage ") + TOLVAN_DAEMON + " -c <path-to>/config.ini\nconfig.ini:\n    [local]\n"))
        << out;
    for (const char *line : {"    addr = stun.qvp2p.invalid:3479\n", "    addr = sip.qvp2p.invalid:443\n",
                             "    addr = report.qvp2p.invalid:443\n", "    authfile = /usr/local/qvp2p/auth\n",
                             "    path = /tmp/qvp2p_http.log\n", "\n    [log]\n    lev=3\n"})
      EXPECT_NE(std::string::npos, out.find(line)) << line;
    EXPECT_EQ("", d.err());
  }
}

TEST_F(DaemonCli, UsageErrorsGiveStatusTwo) {
  DaemonProc d0;
  prepare(d0, config());
  const std::vector<std::vector<std::string>> table = {
      {}, {"-c"}, {"-c", "-x"}, {"-c", d0.path("missing.ini")}, {"-c", d0.dir()}, {"-x", d0.path("config.ini")}};
  for (const auto &args : table) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.back());
    DaemonProc d;
    ASSERT_TRUE(d.start(args));
    EXPECT_EQ(2, d.wait_exit());
    std::string err = d.err();
    EXPECT_EQ(0u, err.find("usage ")) << err;
    EXPECT_NE(std::string::npos, err.find("\ntolvanQvp2p_pro: ")) << err;
    EXPECT_EQ("", d.out());
  }
}

TEST_F(DaemonCli, WithoutLocalSectionTheLibraryIsConfiguredThenStatusTwo) {
  DaemonProc d;
  prepare(d, config("", "", "", false));
  ASSERT_TRUE(d.start({"-c", d.path("config.ini")}));
  EXPECT_EQ(2, d.wait_exit());
  EXPECT_NE(std::string::npos, d.err().find("tolvanQvp2p_pro: no [local] peerid")) << d.err();
  EXPECT_TRUE(std::filesystem::exists(d.path("d.log"))) << "configured before the peer id was read";
}

TEST_F(DaemonCli, RefusedConfigurationsGiveStatusThree) {
  struct Case {
    const char *name;
    std::string local, sip, log;
    std::function<void(DaemonProc &)> prep;
    const char *err;  // expected on standard error
  };
  const std::string id64(64, 'a');
  const std::vector<Case> table = {
      {"empty sip host", "", "addr = :443\n", "", nullptr, "configuration refused: [sip] addr = :443"},
      {"tls = yes", "", "tls = yes\n", "", nullptr, "configuration refused: [sip] tls = yes"},
      {"lev = abc", "", "", "lev = abc\n", nullptr, "configuration refused: [log] lev = abc"},
      {"64-character peerid", "peerid = " + id64 + "\n", "", "", nullptr, "configuration refused: [local] peerid"},
      {"listen on every interface", "listen = 0.0.0.0\n", "", "", nullptr,
       "configuration refused: [local] listen 0.0.0.0: not a loopback address (set [local] allow_remote = 1 to "
       "allow it)"},
      {"listen on a name", "listen = localhost:1\n", "", "", nullptr, "not a dotted IPv4 address"},
      {"missing cert", "", "tls = 1\ncert = none.pem\n", "", nullptr, "[sip] cert /"},
      {"garbage pubkey", "", "pubkey = junk.pem\n", "", [](DaemonProc &d) { d.write("junk.pem", "garbage\n"); },
       "[sip] pubkey /"},
      {"authfile 0644", "", "", "", [](DaemonProc &d) { d.write("auth", kAuth, 0644); },
       "must not be readable by group or others"},
      {"authfile missing", "authfile = nothere\n", "", "", nullptr, "configuration refused: [local] authfile /"},
      {"log path a link", "", "", "path = link.log\n",
       [](DaemonProc &d) {
         d.write("target", "keep\n");
         ASSERT_EQ(0, symlink(d.path("target").c_str(), d.path("link.log").c_str()));
       },
       "[log] path /"},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.name);
    DaemonProc d;
    prepare(d, config(c.local, c.sip, c.log));
    if (c.prep) c.prep(d);
    ASSERT_TRUE(d.start({"-c", d.path("config.ini")}));
    EXPECT_EQ(3, d.wait_exit());
    std::string err = d.err();
    EXPECT_EQ(0u, err.find("tolvanQvp2p_pro: ")) << err;
    EXPECT_NE(std::string::npos, err.find(c.err)) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << "one line: " << err;
    if (std::filesystem::exists(d.path("target"))) {
      EXPECT_EQ("keep\n", qvch_test::slurp(d.path("target")));
    } else {
      EXPECT_FALSE(std::filesystem::exists(d.path("d.log"))) << "refused before the library was configured";
    }
  }
}

// A config.ini of config() with one more line at the head of a section (the
// first of two equal keys wins); [report] is added when the file has none.
std::string with_line(std::string cfg, const std::string &section, const std::string &line) {
  const std::string head = "[" + section + "]\n";
  size_t at = cfg.find(head);
  if (at == std::string::npos)
    cfg += "\n" + head + line + "\n";
  else
    cfg.insert(at + head.size(), line + "\n");
  return cfg;
}

// A port of 127.0.0.1 that nothing listens on (the test runs in its own namespace).
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    ADD_FAILURE() << "no free port";
  close(fd);
  return ntohs(sa.sin_port);
}

// Polls /qvp/sipstate until the daemon has registered with qvtestsrv.
bool registers(int port) {
  for (int i = 0; i < 100; ++i) {
    std::string r = curl({"http://127.0.0.1:" + std::to_string(port) + "/qvp/sipstate"});
    if (r.find(R"("state":1)") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(DaemonCli, PortsThatAreNotWholeNumbersGiveStatusThree) {
  struct Case {
    const char *section, *key, *value;
  };
  const Case table[] = {
      {"local", "listen", "127.0.0.1:abc"}, {"local", "listen", "127.0.0.1:-1"},
      {"local", "listen", "127.0.0.1:44x"}, {"local", "listen", "127.0.0.1:65536"},
      {"local", "listen", "127.0.0.1:"},    {"stun", "addr", "127.0.0.1:abc"},
      {"stun", "addr", "127.0.0.1:0"},      {"sip", "addr", "127.0.0.1:44x"},
      {"sip", "addr", "127.0.0.1%3Aabc"},   {"report", "addr", "127.0.0.1:44x"},
      {"report", "addr", "127.0.0.1:-1"},
  };
  for (const Case &c : table) {
    const std::string line = std::string(c.key) + " = " + c.value;
    SCOPED_TRACE("[" + std::string(c.section) + "] " + line);
    DaemonProc d;
    prepare(d, with_line(config(), c.section, line));
    ASSERT_TRUE(d.start({"-c", d.path("config.ini")}));
    EXPECT_EQ(3, d.wait_exit());
    std::string err = d.err();
    const std::string want = "tolvanQvp2p_pro: configuration refused: [" + std::string(c.section) + "] " + line +
                             ": the port is not a whole number from ";
    EXPECT_EQ(0u, err.find(want)) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << "one line: " << err;
    EXPECT_FALSE(std::filesystem::exists(d.path("d.log"))) << "refused before the library was configured";
  }
}

TEST_F(DaemonCli, StoredAddressFormsStillStart) {
  const std::string sig = std::to_string(srv_->sig_port());
  struct Case {
    const char *name;
    const char *section;
    std::string line;
  };
  const std::vector<Case> table = {
      {"listen with %3A and port 0", "local", "listen = 127.0.0.1%3A0"},
      {"listen quoted with blanks", "local", "listen = \" 127.0.0.1:0 \""},
      {"listen with a CR line end", "local", "listen = 127.0.0.1:0\r"},
      {"sip with %3a", "sip", "addr = 127.0.0.1%3a" + sig},
      {"sip with a note", "sip", "addr = 127.0.0.1:" + sig + "  # the test server"},
      {"sip with leading zeros", "sip", "addr = 127.0.0.1:0" + sig},
      {"stun without a port", "stun", "addr = 127.0.0.1"},
      {"report without a port", "report", "addr = 127.0.0.1"},
      {"report port 0", "report", "addr = 127.0.0.1:0"},
      {"report with %3A", "report", "addr = 127.0.0.1%3A4460"},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.name);
    DaemonProc d;
    prepare(d, with_line(config(), c.section, c.line));
    ASSERT_TRUE(d.start({"-c", d.path("config.ini")}));
    int port = d.wait_listening();
    ASSERT_GT(port, 0) << d.err();
    EXPECT_EQ("local server on: 127.0.0.1:" + std::to_string(port), d.listen_line());
    // The signalling port was read right when the daemon registers.
    EXPECT_TRUE(registers(port)) << d.log();
    EXPECT_EQ(0, d.stop());
  }
}

TEST_F(DaemonCli, LogInAMissingFolderIsNamedAndTheDaemonRuns) {
  DaemonProc d;
  const int port = free_port();
  prepare(d, config("listen = 127.0.0.1:" + std::to_string(port) + "\n", "", "path = nofolder/d.log\n"));
  ASSERT_TRUE(d.start({"-c", d.path("config.ini")}));
  std::string r;
  for (int i = 0; i < 100 && r.find("\"result\":0") == std::string::npos; ++i) {
    if (!d.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = curl({"http://127.0.0.1:" + std::to_string(port) + "/qvp/version"});
  }
  EXPECT_NE(std::string::npos, r.find("\"result\":0")) << r << d.err();
  EXPECT_NE(std::string::npos, d.err().find("tolvanQvp2p_pro: [log] path " + d.path("nofolder/d.log") +
                                             ": No such file or directory; running without a log\n"))
      << d.err();
  EXPECT_FALSE(std::filesystem::exists(d.path("nofolder")));
  EXPECT_EQ(0, d.stop());
}

TEST_F(DaemonCli, AFifoAsConfigIsRefusedAtOnce) {
  DaemonProc d;
  ASSERT_EQ(0, mkfifo(d.path("config.ini").c_str(), 0600));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.start({"-c", d.path("config.ini")}));
  EXPECT_EQ(2, d.wait_exit(5000)) << "no writer ever opens the FIFO";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::string err = d.err();
  EXPECT_EQ(0u, err.find("usage ")) << err;
  EXPECT_NE(std::string::npos,
            err.find("\ntolvanQvp2p_pro: cannot read config.ini " + d.path("config.ini") + ": not a regular file\n"))
      << err;
}

TEST_F(DaemonCli, HeldListenPortGivesStatusFive) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
  ASSERT_EQ(0, listen(fd, 4));
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  DaemonProc d;
  prepare(d, config("listen = 127.0.0.1:" + port + "\n"));
  ASSERT_TRUE(d.start({"-c", d.path("config.ini")}));
  EXPECT_EQ(5, d.wait_exit());
  close(fd);
  EXPECT_NE(std::string::npos, d.log().find("start http server on 127.0.0.1:" + port + " failed, ret = ")) << d.log();
  EXPECT_NE(std::string::npos, d.err().find("tolvanQvp2p_pro: cannot listen on 127.0.0.1:" + port + ": ret = "));
}

TEST_F(DaemonCli, OptionFormsAndTheChosenPort) {
  for (const std::string form : {"-c", "-c=", "--c"}) {
    SCOPED_TRACE(form);
    DaemonProc d;
    prepare(d, config());
    std::vector<std::string> args =
        form == "-c=" ? std::vector<std::string>{"-c=" + d.path("config.ini")}
                      : std::vector<std::string>{form, d.path("config.ini")};
    ASSERT_TRUE(d.start(args));
    int port = d.wait_listening();
    ASSERT_GT(port, 0) << d.err();
    EXPECT_EQ("local server on: 127.0.0.1:" + std::to_string(port), d.listen_line());
    std::string r = curl({"http://127.0.0.1:" + std::to_string(port) + "/qvp/version"});
    EXPECT_NE(std::string::npos, r.find(R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})")) << r;
    EXPECT_EQ(0, d.stop());
  }
}

TEST_F(DaemonCli, RelativePathsAreTakenFromTheConfigFolder) {
  DaemonProc d;
  prepare(d, config());  // [log] path = d.log
  // Started from "/", as a service manager does, with config.ini named relative to it.
  ASSERT_TRUE(d.start({"-c", d.path("config.ini").substr(1)}, "/"));
  ASSERT_GT(d.wait_listening(), 0) << d.err();
  struct stat st;
  ASSERT_EQ(0, stat(d.path("d.log").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0, d.stop());
}

TEST_F(DaemonCli, AllowRemoteListensOnEveryInterfaceWithAWarning) {
  DaemonProc d;
  prepare(d, config("listen = 0.0.0.0\nallow_remote = 1\n"));
  ASSERT_TRUE(d.start({"-c", d.path("config.ini")}));
  ASSERT_EQ(16880, d.wait_listening()) << d.err();
  EXPECT_EQ("local server on: 0.0.0.0:16880", d.listen_line());
  EXPECT_NE(std::string::npos,
            d.err().find("tolvanQvp2p_pro: control API open to the network: Basic credentials travel in clear\n"));
  std::string r = curl({"http://127.0.0.1:16880/qvp/version"});
  EXPECT_NE(std::string::npos, r.find("\"result\":0")) << r;
  EXPECT_EQ(0, d.stop());
}

TEST_F(DaemonCli, WithoutAuthfileEveryQvcRequestIsRefused) {
  DaemonProc d;
  std::string cfg = config();
  cfg.replace(cfg.find("authfile = auth\n"), 16, "");
  d.write("config.ini", cfg);
  ASSERT_TRUE(d.start({"-c", d.path("config.ini")}));
  int port = d.wait_listening();
  ASSERT_GT(port, 0) << d.err();
  EXPECT_NE(std::string::npos,
            d.err().find("tolvanQvp2p_pro: no [local] authfile: every /qvc/ request is refused\n"));
  for (const char *user : {"admin:Zq8-secret-Pw-77", ":", "a:b"}) {
    std::string r =
        curl({"-u", user, "http://127.0.0.1:" + std::to_string(port) + "/qvc/connect/add?remote_peerid=nas"});
    EXPECT_EQ(0u, r.find("HTTP/1.1 401 Unauthorized\r\n")) << r;
  }
  EXPECT_EQ(0, d.stop());
}

TEST_F(DaemonCli, SigtermStopsCleanly) {
  DaemonProc d;
  prepare(d, config());
  ASSERT_TRUE(d.start({"-c", d.path("config.ini")}));
  ASSERT_GT(d.wait_listening(), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, d.stop(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::string log = d.log();
  ASSERT_FALSE(log.empty());
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(std::string::npos, last.find("stop by signal 15")) << last;
}

TEST(DaemonProgram, ExportsExactlyTheLibraryCalls) {
  std::string cmd = std::string("nm -D --defined-only ") + TOLVAN_DAEMON;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::vector<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char type[8], name[400];
    if (sscanf(line, "%*s %7s %399s", type, name) == 2) names.emplace_back(name);
  }
  pclose(p);
  std::string header = qvch_test::slurp(TOLVAN_QVP2P_API_H);
  std::vector<std::string> api;
  for (size_t at = 0; (at = header.find("QVP_EXPORT ", at)) != std::string::npos; ++at) {
    size_t open = header.find('(', at);
    size_t start = header.find_last_of(" *", open) + 1;
    if (open != std::string::npos) api.push_back(header.substr(start, open - start));
  }
  api.erase(std::remove(api.begin(), api.end(), "__attribute__"), api.end());
  ASSERT_GE(api.size(), 34u);
  for (const auto &fn : api) EXPECT_NE(names.end(), std::find(names.begin(), names.end(), fn)) << fn;
  for (const auto &n : names)
    for (const char *prefix : {"qvtp_", "tm_", "ikcp_", "pbp_", "svm_", "ts_", "httpkg_", "httpsrv_", "qvch_"})
      EXPECT_NE(0u, n.rfind(prefix, 0)) << n;
}

}  // namespace
