// The control API of the running program, asked with Debian's curl and, where
// curl cannot make the request, with a plain socket. qvtestsrv serves
// signalling on 127.0.0.1 and records what the daemon sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/daemon_proc.h"
#include "testbed_qvtestsrv.h"

using qvch_test::body_of;
using qvch_test::curl;
using qvch_test::DaemonProc;
using qvch_test::raw_http;
using qvch_test::status_of;
using tolvan::testbed::QvTestSrv;

namespace {

const std::string kUser = "admin:Zq8-secret-Pw-77";
const std::string kBasic = "Authorization: Basic YWRtaW46WnE4LXNlY3JldC1Qdy03Nw==";  // kUser

// Every reply: the server name, Connection: close, an exact Content-Length
// and a body that parses when there is one.
void check_common(const std::string &r) {
  SCOPED_TRACE(r.substr(0, 200));
  size_t end = r.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, end);
  std::string head = r.substr(0, end + 2), body = r.substr(end + 4);
  EXPECT_NE(std::string::npos, head.find("\r\nServer: qvch.httpsrv/2.0.1\r\n"));
  EXPECT_NE(std::string::npos, head.find("\r\nConnection: close\r\n"));
  EXPECT_NE(std::string::npos, head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  if (!body.empty()) {
    EXPECT_TRUE(nlohmann::json::accept(body)) << body;
  }
}

class DaemonApi : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<QvTestSrv>(QvTestSrvOptions());
    d_.write("auth", kUser + "\n");
    d_.write("config.ini", "[local]\npeerid = desk\nlisten = 127.0.0.1:0\nauthfile = auth\nrefresh = 1\n"
                           "[stun]\naddr = 127.0.0.1:3479\n"
                           "[sip]\naddr = 127.0.0.1:" + std::to_string(srv_->sig_port()) +
                               "\ntls = 0\npubkey = " + QvTestSrv::pki("sig_rsa.pub.pem") +
                               "\n[log]\nlev = 0\npath = d.log\n");
    ASSERT_TRUE(d_.start({"-c", d_.path("config.ini")}));
    port_ = d_.wait_listening();
    ASSERT_GT(port_, 0) << d_.err();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (d_.running()) {
      EXPECT_EQ(0, d_.stop());
    }
    srv_.reset();
  }

  static tolvan::testbed::QvTestSrvOptions QvTestSrvOptions() { return {.rsa_key = true}; }

  // GET through curl; with_auth adds the credentials. The whole reply.
  std::string get(const std::string &path_query, bool with_auth = false, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = std::move(extra);
    if (with_auth) args.insert(args.end(), {"-u", kUser});
    args.push_back(base_ + path_query);
    std::string r = curl(args);
    check_common(r);
    return r;
  }
  std::string body(const std::string &path_query, bool with_auth = false) { return body_of(get(path_query, with_auth)); }

  // Waits for the registration of the daemon (state 1).
  void wait_registered() {
    for (int i = 0; i < 100; ++i) {
      if (body("/qvp/sipstate") == R"({"result":0,"state":1,"msg":"QVCS_CONNECTED"})") return;
      usleep(50 * 1000);
    }
    ADD_FAILURE() << "not registered within 5 s";
  }

  size_t registrations() const {
    size_t n = 0;
    for (const auto &e : srv_->events())
      if (e.value("ev", "") == "register") ++n;
    return n;
  }

  std::unique_ptr<QvTestSrv> srv_;
  DaemonProc d_;
  int port_ = 0;
  std::string base_;
};

TEST_F(DaemonApi, GoodInput) {
  const std::string version = R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})";
  std::string r = get("/qvp/version");
  EXPECT_EQ(version, body_of(r));
  EXPECT_NE(std::string::npos, r.find("\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_EQ(version, body("/qvp/version?x=1"));
  EXPECT_EQ(version, body_of(get("/qvp/version", false, {"-X", "POST", "-d", "ignored=1"})));

  wait_registered();
  EXPECT_EQ(R"({"result":0,"msg":"succ"})",
            body("/qvc/connect/add?remote_peerid=nas&access_token=tok-1&aesmode=2&aeskey=256", true));

  // The first call setup carries the protection and the token.
  auto setup = srv_->wait_event([](const nlohmann::json &e) {
    int cmd = e.value("cmd", 0);
    return e.value("ev", "") == "recv" && (cmd == 11 || cmd == 29 || cmd == 45 || cmd == 89);
  });
  ASSERT_TRUE(setup.has_value());
  const nlohmann::json &ai = (*setup)["msg"]["authInfo"];
  EXPECT_EQ(2, ai.value("aesMode", -1)) << setup->dump();
  EXPECT_EQ(64u, ai.value("aeskey", std::string()).size()) << "32 bytes in hex";
  EXPECT_EQ(12, ai.value("ivSize", -1));
  EXPECT_EQ(16, ai.value("tagSize", -1));
  EXPECT_EQ("tok-1", ai.value("access_token", std::string()));

  auto info = nlohmann::ordered_json::parse(body("/qvp/peerinfo?remote_peerid=nas"));
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"result", "nptu", "nptt", "lan", "relay", "send_kbps", "recv_kbps",
                                         "errcode", "nptu_latency", "nptt_latency", "lan_latency", "relay_latency"};
  EXPECT_EQ(want, keys);
  EXPECT_EQ(0, info["result"]);
  EXPECT_EQ(0, info["errcode"]);
  for (const char *k : {"nptu_latency", "nptt_latency", "lan_latency", "relay_latency"}) EXPECT_EQ(-1, info[k]) << k;

  const std::string succ = R"({"result":0,"msg":"succ"})";
  auto mapped = nlohmann::json::parse(body("/qvc/mapping/add?remote_peerid=nas&dst_addr=127.0.0.1%3A5000", true));
  ASSERT_EQ(0, mapped.value("result", -1)) << mapped.dump();
  int n = mapped.value("listen_port", 0);
  ASSERT_GT(n, 0);
  int fd = qvch_test::connect_to(n);
  EXPECT_GE(fd, 0) << "the mapped port accepts connections";
  if (fd >= 0) close(fd);
  EXPECT_EQ(succ, body("/qvc/mapping/del?listen_port=" + std::to_string(n) + "&remote_peerid=nas", true));
  fd = qvch_test::connect_to(n);
  EXPECT_LT(fd, 0) << "the removed mapping refuses connections";
  if (fd >= 0) close(fd);

  EXPECT_EQ(succ, body("/qvp/limit/speed?remote_peerid=nas&speed_kbps=100", true));
  EXPECT_EQ(succ, body("/qvc/refresh?remote_peerid=nas", true));
  EXPECT_EQ(succ, body("/qvc/tunnel/operate?tunnel=0&action=pause", true));
  EXPECT_EQ(succ, body("/qvc/tunnel/operate?tunnel=0&action=resume", true));

  size_t before = registrations();
  EXPECT_EQ(R"({"result":0,"msg":"done"})", body("/qvc/netchanged?net=2", true));
  EXPECT_TRUE(srv_->wait_event([&](const nlohmann::json &) { return registrations() > before; }))
      << "a new registration after the network change";

  EXPECT_EQ(succ, body("/qvc/connect/del?remote_peerid=nas", true));
  EXPECT_EQ(R"({"result":-2006,"msg":"qvp_peer_info failed"})", body("/qvp/peerinfo?remote_peerid=nas"));
}

TEST_F(DaemonApi, BadInput) {
  struct Case {
    const char *name;
    std::vector<std::string> args;  // curl arguments before the URL
    std::string path;
    int status;
    const char *body;  // null: bare
  };
  const std::string p = std::to_string(port_);
  const std::vector<std::string> u = {"-u", kUser};
  const std::vector<Case> table = {
      {"DELETE", {"-X", "DELETE"}, "/qvp/version", 405, nullptr},
      {"PUT", {"-X", "PUT"}, "/qvp/version", 405, nullptr},
      {"HEAD", {"-X", "HEAD", "--max-time", "3"}, "/qvp/version", 405, nullptr},
      {"128 characters", {}, "/" + std::string(127, 'p') + "?x=1", 200, R"({"result":404,"msg":"Not Found"})"},
      {"unknown", {}, "/nope", 404, nullptr},
      {"peerinfo without peer", {}, "/qvp/peerinfo", 200, R"({"result":-2013,"msg":"remote_peerid miss"})"},
      {"mapping without fields", {}, "/qvc/mapping/add", 200, R"({"result":-2013,"msg":"remote_peerid miss"})"},
      {"mapping without credentials", {}, "/qvc/mapping/add?remote_peerid=nas", 401, nullptr},
      {"wrong password", {"-u", "admin:wrong"}, "/qvc/mapping/add?remote_peerid=nas", 401, nullptr},
      {"Basic !!!", {"-H", "Authorization: Basic !!!"}, "/qvc/mapping/add?remote_peerid=nas", 401, nullptr},
      {"no dst_addr", u, "/qvc/mapping/add?remote_peerid=nas", 200, R"({"result":-2013,"msg":"dst_addr miss"})"},
      {"mapping/del without port", {}, "/qvc/mapping/del?remote_peerid=nas", 200,
       R"({"result":-2013,"msg":"listen_port miss"})"},
      {"net=3", u, "/qvc/netchanged?net=3", 200, R"({"result":-2013,"msg":"net invalid"})"},
      {"action=stop", u, "/qvc/tunnel/operate?tunnel=2&action=stop", 200, R"({"result":-2013,"msg":"failed"})"},
      {"tunnel=4", {}, "/qvc/tunnel/operate?tunnel=4&action=pause", 200, R"({"result":-2013,"msg":"tunnel miss"})"},
      {"aeskey=100", u, "/qvc/connect/add?remote_peerid=nas&aesmode=2&aeskey=100", 200,
       R"({"result":-2013,"msg":"aeskey invalid"})"},
      {"timeout=5x", u, "/qvc/connect/add?remote_peerid=nas&timeout=5x", 200,
       R"({"result":-2013,"msg":"timeout invalid"})"},
      {"peer id with a blank", u, "/qvc/connect/add?remote_peerid=a%20b", 200, R"({"result":-2013,"msg":"failed"})"},
      {"speed without credentials", {}, "/qvp/limit/speed?remote_peerid=nas&speed_kbps=10", 401, nullptr},
      {"peer id twice", {}, "/qvp/peerinfo?remote_peerid=nas&remote_peerid=nas", 400, nullptr},
      {"%G1", {}, "/qvp/peerinfo?remote_peerid=n%G1", 400, nullptr},
      {"Host", {"-H", "Host: evil.example:" + p}, "/qvp/version", 403, nullptr},
      {"Origin", {"-H", "Origin: http://evil.example"}, "/qvp/version", 403, nullptr},
      {"Sec-Fetch-Site", {"-H", "Sec-Fetch-Site: cross-site"}, "/qvp/version", 403, nullptr},
      {"Transfer-Encoding", {"-H", "Transfer-Encoding: chunked", "-d", "x=1"}, "/qvp/version", 501, nullptr},
      {"Content-Length 2000", {"--data-binary", std::string(2000, 'x')}, "/qvp/version", 413, nullptr},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(base_ + c.path);
    std::string r = curl(args);
    EXPECT_EQ(c.status, status_of(r)) << r;
    check_common(r);
    EXPECT_EQ(c.body ? c.body : "", body_of(r));
    EXPECT_EQ(c.status == 401, r.find("\r\nWWW-Authenticate: Basic realm=\"qvp2p\"\r\n") != std::string::npos);
  }
  // Nothing reached the server for the refused peer id.
  for (const auto &e : srv_->events()) EXPECT_NE(11, e.value("cmd", 0)) << e.dump();

  std::string many = "GET /qvp/version HTTP/1.1\r\n";
  for (int i = 0; i < 33; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  std::string r = raw_http(port_, many + "\r\n");
  EXPECT_EQ(431, status_of(r)) << r;
  check_common(r);
}

TEST_F(DaemonApi, LongLineThenNothing) {
  int fd = qvch_test::connect_to(port_);
  ASSERT_GE(fd, 0);
  std::string line = "GET /" + std::string(600, 'a') + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ((ssize_t)line.size(), write(fd, line.data(), line.size()));
  bool eof = false;
  std::string r = qvch_test::read_all(fd, 5000, &eof);
  EXPECT_EQ(0u, r.find("HTTP/1.1 400 Bad Request\r\n")) << r;
  EXPECT_TRUE(eof) << "closed after the reply";
  std::string more = "GET /qvp/version HTTP/1.1\r\n\r\n";
  (void)!write(fd, more.data(), more.size());
  EXPECT_EQ("", qvch_test::read_all(fd, 500));
  close(fd);
}

TEST_F(DaemonApi, ByteAtATimeAnsweredOnceThenClosed) {
  int fd = qvch_test::connect_to(port_);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /qvp/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  for (char ch : req) {
    ASSERT_EQ(1, write(fd, &ch, 1));
    usleep(2000);
  }
  const std::string second = "GET /qvp/sipstate HTTP/1.1\r\n\r\n";
  (void)!write(fd, second.data(), second.size());
  bool eof = false;
  std::string r = qvch_test::read_all(fd, 5000, &eof);
  close(fd);
  EXPECT_TRUE(eof);
  check_common(r);
  EXPECT_EQ(R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})", body_of(r)) << "one reply, none for the second";
}

TEST_F(DaemonApi, ConnectionLimitAndRequestTime) {
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    int fd = qvch_test::connect_to(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    usleep(20 * 1000);  // accepted in this order
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 32; i < 40; ++i) {
    bool eof = false;
    std::string r = qvch_test::read_all(fds[i], 3000, &eof);
    EXPECT_EQ(0u, r.find("HTTP/1.1 503 Service Unavailable\r\n")) << i << ": " << r;
    EXPECT_TRUE(eof) << i;
  }
  // Over the limit a new connection is answered at once, never left waiting.
  EXPECT_EQ(503, status_of(raw_http(port_, "GET /qvp/version HTTP/1.1\r\n\r\n")));
  for (int i = 0; i < 32; ++i) {
    bool eof = false;
    std::string r = qvch_test::read_all(fds[i], 12000, &eof);
    EXPECT_EQ("", r) << i;
    EXPECT_TRUE(eof) << i;
  }
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(waited, std::chrono::milliseconds(9000));
  EXPECT_LT(waited, std::chrono::milliseconds(13000));
  for (int fd : fds) close(fd);
  EXPECT_EQ(R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})", body("/qvp/version"));
  EXPECT_NE(std::string::npos, d_.log().find("conn limit 32 reached"));
}

TEST_F(DaemonApi, SecretsStayOutOfTheLog) {
  wait_registered();
  body("/qvc/connect/add?remote_peerid=nas&access_token=tok-1&aesmode=2&aeskey=256", true);
  body("/qvc/connect/add?remote_peerid=nas&access%5Ftoken=tok-1", true);
  get("/qvc/mapping/add?remote_peerid=nas", false, {"-u", "admin:Zq8-secret-Pw-77x"});
  body("/qvc/connect/del?remote_peerid=nas", true);
  EXPECT_EQ(0, d_.stop());
  std::string log = d_.log();
  EXPECT_NE(std::string::npos, log.find("access_token=***")) << "the request lines are logged at level 0";
  for (const char *secret : {"tok-1", "Zq8-secret-Pw-77", "YWRtaW46WnE4LXNlY3JldC1Qdy03Nw", "Authorization"})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

}  // namespace
