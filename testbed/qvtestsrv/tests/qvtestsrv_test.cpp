// qvtestsrv against real peers: raw framed clients, openssl s_client, the
// runtime base's TLS client handle and its nonce authentication. Runs in its
// own network namespace, on 127.0.0.1 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pbp.h"
#include "testbed_qvtestsrv.h"
#include "tp_tcp.h"
#include "twauth.h"

namespace {

using tolvan::testbed::QvTestSrv;
using tolvan::testbed::QvTestSrvOptions;
using json = nlohmann::json;
using bytes = std::vector<uint8_t>;

// Drives a real qvtestsrv process over loopback TCP and TLS, then compares what comes back on the
// wire with what the server wrote to its JSON event log. A test starts the server first, because
// the port is known only then, packs a protobuf-c message behind the command header, sends it and
// cuts the reply stream back into frames for decoding. Plain connections go through the buffering
// socket client; TLS goes either through an openssl child process fed by pipes or through the
// runtime library's handle, which needs the global tp_init done before any test. Tests that check
// that nothing arrives use short timeouts, since they have to sit them out in full.
bytes frame_of(int cmd, const ProtobufCMessage *m, int version = PBP_VERSION) {
  bytes f(protobuf_c_message_get_packed_size(m) + CMDHEAD_SIZE);
  pbp_pack_header(cmd, version, (int)(f.size() - CMDHEAD_SIZE), f.data(), CMDHEAD_SIZE);
  protobuf_c_message_pack(m, f.data() + CMDHEAD_SIZE);
  return f;
}

// Two uppercase digits per byte, so a failed comparison prints readable frames; the expected
// strings in the tests must be uppercase too.
std::string hex(const bytes &v) {
  std::string s;
  char b[4];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02X", x);
    s += b;
  }
  return s;
}

// One message as received. raw keeps the header as well as the body, so forwarding tests can
// compare whole frames, including the version byte. body() needs raw to hold at least CMDHEAD_SIZE
// bytes.
struct frame {
  int cmd = -1;
  int version = -1;
  bytes raw;  // header and body
  bytes body() const { return bytes(raw.begin() + CMDHEAD_SIZE, raw.end()); }
  template <typename T>
  T *decode(const ProtobufCMessageDescriptor *d) const {
    // body() makes a new copy on each call, so the size and the pointer are both taken from this
    // one local. The unpacked message is a separate heap object: the caller releases it with the
    // free function of the same message type, and gets null when the body does not parse.
    bytes b = body();
    return reinterpret_cast<T *>(protobuf_c_message_unpack(d, nullptr, b.size(), b.data()));
  }
};

// A plain framed client on 127.0.0.1.
class client {
 public:
  // A failed connect is recorded as a test failure but does not stop the constructor, so the steps
  // after it still run and report failures of their own.
  explicit client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) ADD_FAILURE() << "connect " << port;
    // Turns off Nagle's algorithm, so a small frame leaves at once instead of waiting for an
    // earlier one to be acknowledged. The tests that measure delays or expect silence depend on
    // prompt sending.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Closing the socket is how a peer leaves: resetting a client pointer or ending its scope makes
  // the server see the connection end.
  ~client() { close(fd_); }
  client(const client &) = delete;
  client &operator=(const client &) = delete;

  // MSG_NOSIGNAL turns a write to a connection the server already closed into an error instead of
  // a SIGPIPE that would kill the test program. The ASSERT leaves only this helper; the calling
  // test goes on.
  void send(const bytes &b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }

  // Reads until n bytes are buffered or the time is up; what is buffered.
  const bytes &fill(size_t n, int timeout_ms = 5000) {
    // The deadline is fixed once and the remaining time worked out again before each poll, so data
    // trickling in cannot stretch the wait beyond timeout_ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Bytes left over from earlier reads count towards n, so the call may return without touching
    // the socket. It may also return more than n, since each read takes whatever has arrived.
    while (in_.size() < n && !eof_) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                     .count();
      if (left <= 0) break;
      struct pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      uint8_t buf[65536];
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      // An orderly close (0) and an error such as a connection reset (-1) both set eof_, which is
      // why closed() accepts either. The flag is never cleared, so later calls return at once with
      // what is buffered.
      if (r <= 0) {
        eof_ = true;
        break;
      }
      in_.insert(in_.end(), buf, buf + r);
    }
    // Hands out the live buffer, and nothing is consumed. A later fill(), next() or take() changes
    // what the reference shows.
    return in_;
  }

  // The next complete frame, or none within the time.
  std::optional<frame> next(int timeout_ms = 5000) {
    // Header and body each get timeout_ms, so a call can last up to twice that when a header
    // arrives but its body does not.
    fill(CMDHEAD_SIZE, timeout_ms);
    int cmd, ver, bsize;
    if (in_.size() < CMDHEAD_SIZE || !pbp_unpack_header(&cmd, &ver, &bsize, in_.data(), (int)in_.size()))
      return std::nullopt;
    fill((size_t)bsize + CMDHEAD_SIZE, timeout_ms);
    // A frame that is still incomplete stays in the buffer untouched, so a later call can carry on
    // from the same header.
    if (in_.size() < (size_t)bsize + CMDHEAD_SIZE) return std::nullopt;
    frame f{cmd, ver, bytes(in_.begin(), in_.begin() + bsize + CMDHEAD_SIZE)};
    // Removes just this frame. Two answers that arrive in one read, as with the dup switch, are
    // then returned by two successive calls.
    in_.erase(in_.begin(), in_.begin() + bsize + CMDHEAD_SIZE);
    return f;
  }

  // True when the server closed (or reset) the connection within the time.
  bool closed(int timeout_ms = 5000) {
    // No buffer reaches SIZE_MAX bytes, so fill() ends only at end of stream or when the time is
    // up. Data that arrives before the close is kept in the buffer and does not disturb the
    // result.
    fill(SIZE_MAX, timeout_ms);
    return eof_;
  }
  bytes take() { return std::exchange(in_, {}); }

  // Registration; the answer.
  std::optional<frame> register_as(const std::string &pid, uint64_t rid = 1, const bytes &nonce = {}) {
    // protobuf-c declares its string fields as plain char *, hence the const_casts; packing only
    // reads them. The message borrows pid and nonce, which is fine because frame_of copies
    // everything into the frame before this call returns.
    Tcpsession__RemoteCtlReq r = TCPSESSION__REMOTE_CTL_REQ__INIT;
    r.sequenceid = rid;
    r.pid = const_cast<char *>(pid.c_str());
    r.ver = const_cast<char *>("2.0.1-6a2e7d540cd617e8");
    r.productid = 8888;
    r.partnerid = const_cast<char *>("8769");
    r.nonce.data = const_cast<uint8_t *>(nonce.data());
    r.nonce.len = nonce.size();
    send(frame_of(QV_REMOTECTL_REQ, &r.base));
    // Returns whatever frame comes next without checking its kind; reg_of() checks the command.
    return next();
  }
  // Heartbeat; the answer, if any.
  std::optional<frame> heartbeat(uint64_t rid, int timeout_ms = 5000) {
    send(heartbeat_frame(rid));
    return next(timeout_ms);
  }
  static bytes heartbeat_frame(uint64_t rid) {
    // Static and separate from heartbeat(), so a test can send the request and then read the
    // answers itself, for instance when it expects two of them.
    Tcpsession__HeartbeatReq h = TCPSESSION__HEARTBEAT_REQ__INIT;
    h.sequenceid = rid;
    // The log test later looks for natype as -1, so this value also shows that negative fields
    // reach the event log intact.
    h.natype = h.nptype = h.upnp = -1;
    return frame_of(QV_HEARTBEAT_REQ, &h.base);
  }

 private:
  int fd_ = -1;
  bytes in_;
  bool eof_ = false;
};

// Gives 0 when the body does not decode. Callers therefore compare with a non-zero id, so a broken
// answer cannot pass as a match.
uint64_t answered_rid(const frame &f) {
  auto *m = f.decode<Tcpsession__HeartbeatResp>(&tcpsession__heartbeat_resp__descriptor);
  uint64_t rid = m ? m->sequenceid : 0;
  if (m) tcpsession__heartbeat_resp__free_unpacked(m, nullptr);
  return rid;
}

// Registration answer fields.
struct reg_answer {
  // Starts at -1 so that an answer that could not be decoded differs from success, which is 0.
  int errcode = -1;
  uint32_t nxt = 0;
  bytes nonce;
  uint64_t rid = 0;
};
// A wrong command is recorded as a failure, but decoding is still tried. The nonce is copied into
// its own vector because the unpacked message, and the bytes it points to, are freed before
// returning.
reg_answer reg_of(const frame &f) {
  EXPECT_EQ(f.cmd, QV_REMOTECTL_RESP);
  auto *m = f.decode<Tcpsession__RemoteCtlResp>(&tcpsession__remote_ctl_resp__descriptor);
  reg_answer a;
  if (!m) return a;
  // The values are matched to the members by position, so their order must follow the declaration
  // in reg_answer.
  a = {m->errcode, m->nxt, bytes(m->nonce.data, m->nonce.data + m->nonce.len), m->sequenceid};
  tcpsession__remote_ctl_resp__free_unpacked(m, nullptr);
  return a;
}

// The lambda holds its own copy of ev and can outlive the argument. value() supplies an empty
// string when an event has no "ev" key, whereas [] on a const json object requires the key to
// exist.
auto ev_is(const std::string &ev) {
  return [ev](const json &e) { return e.value("ev", "") == ev; };
}

// ---------------------------------------------------------------- child processes

// A child process with pipes on stdin and stdout (stderr to /dev/null).
class child {
 public:
  // Starts the program with its input and output connected to this object. If a pipe or the spawn
  // fails, pid_ stays or becomes -1, and the destructor then has no process to kill.
  explicit child(const std::vector<std::string> &args) {
    int in[2], out[2];
    // With O_CLOEXEC the pipe ends themselves vanish in the child at exec; only the duplicates on
    // descriptors 0 and 1 survive, since dup2 clears the flag. Otherwise the child would hold the
    // write end of its own stdin and never see end of input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The p variant looks the name up in PATH, so "openssl" needs no folder. The argument strings
    // belong to args and need to live only until this call returns.
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's two ends. If it kept out[1] open, read_out() would never see
    // end of file after the child exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    // SIGKILL comes before the blocking waitpid, so the wait is short even for a program that
    // would run on, and no zombie stays behind. A child already collected by wait_exit() has pid_
    // -1 and is skipped.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void write_in(const bytes &b) { EXPECT_EQ(write(in_, b.data(), b.size()), (ssize_t)b.size()); }
  // Reads stdout until n bytes or EOF or the time is up.
  bytes read_out(size_t n, int timeout_ms) {
    // Each read takes up to 4096 bytes, so the result can be longer than n. Nothing is kept
    // between calls: extra bytes belong to this result alone.
    bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                     .count();
      struct pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      uint8_t buf[4096];
      ssize_t r = read(out_, buf, sizeof buf);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }
  // The exit status once it ended by itself within the time, else -1.
  int wait_exit(int timeout_ms) {
    // Polls every 10 ms without blocking. A child ended by a signal counts as 128, which keeps it
    // apart from a clean exit with 0.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process id is released once waitpid has collected it and the system may reuse it, so
        // the destructor must not signal it any more.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      usleep(10 * 1000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// ---------------------------------------------------------------- runtime base TLS client

class lib_env : public ::testing::Environment {
 public:
  // Runs once before the first test. The TLS client tests use the library's handles, so a failed
  // tp_init here is fatal and keeps the tests from running.
  void SetUp() override {
    tp_init_params_t p{};
    p.local_name = "qvtestsrv_test";
    ASSERT_EQ(tp_init(&p), 0);
  }
};
// The variable exists only so that the registration happens during static initialisation, before
// the tests are run. GoogleTest owns the environment and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new lib_env);

// The daemon's TLS client handle, driven on this thread.
struct tls_client {
  std::vector<int> events;
  bytes got;
  tphnd_t *hnd = nullptr;

  // Records the events in order and judges nothing, so a test can require the exact sequence. ud
  // is the tls_client passed to tp_tcp_create, so that object must not move or be copied while its
  // handle lives.
  static void conn_cb(tphnd_t *, int ev, int, void *ud) { static_cast<tls_client *>(ud)->events.push_back(ev); }
  static void recv_cb(tphnd_t *h, const void *, int, void *ud) {
    // Ignores the data passed to the callback and reads from the handle's buffer instead: peek,
    // copy, then drop the same length. The copy has to come first, because p refers to the bytes
    // that the drop gives up.
    auto *c = static_cast<tls_client *>(ud);
    uint8_t *p = nullptr;
    int32_t len = 0;
    if (tphnd_buff_peek_length(h, &p, &len) != 0) return;
    c->got.insert(c->got.end(), p, p + len);
    tphnd_buff_drop_length(h, len);
  }
  int open(uint16_t port, const std::string &ca) {
    tp_tcp_params_t t{};
    t.name = "sig";
    t.remote_host = "127.0.0.1";
    t.remote_port = port;
    t.conn_cb = conn_cb;
    t.recv_cb = recv_cb;
    t.user_data = this;
    // Verification is switched on with the test CA as the anchor, which is what makes the bad
    // certificates in the table below fail.
    t.use_tls = 1;
    t.verify = 1;
    t.ca = ca.c_str();
    int r = tp_tcp_create(&t);
    // Stored before the result is looked at, so the destructor destroys a handle whenever one was
    // set.
    hnd = t.hnd;
    return r;
  }
  template <typename P>
  bool pump_until(P pred, int ms = 10000) {
    // tp_update runs the library on this thread, so the callbacks fill events and got between two
    // checks of pred. The final pred() call counts something that arrived in the very last round.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred() && std::chrono::steady_clock::now() < end) tp_update(0);
    return pred();
  }
  ~tls_client() {
    if (hnd) tphnd_destroy(hnd);
  }
};

// Builds the request without sending it, for paths that do not use the plain client (openssl's
// stdin, the TLS handle) and for tests that expect no answer.
bytes registration(const std::string &pid, uint64_t rid, const bytes &nonce = {}) {
  Tcpsession__RemoteCtlReq r = TCPSESSION__REMOTE_CTL_REQ__INIT;
  r.sequenceid = rid;
  r.pid = const_cast<char *>(pid.c_str());
  r.nonce.data = const_cast<uint8_t *>(nonce.data());
  r.nonce.len = nonce.size();
  return frame_of(QV_REMOTECTL_REQ, &r.base);
}

// ================================================================ TLS front

TEST(QvTestSrvTls, OpensslClientRegistersThroughTheTlsFront) {
  QvTestSrv srv({.tls = true});
  ASSERT_NE(srv.sig_port(), 0);
  const std::string connect = "127.0.0.1:" + std::to_string(srv.sig_port());
  // The connection goes to an IP address, so the expected certificate name is given separately.
  // -verify_return_error makes a failed check end the handshake, -quiet keeps session details out
  // of stdout so that only server bytes are read, and -ign_eof keeps the client running if its
  // input ends.
  child s({"openssl", "s_client", "-connect", connect, "-CAfile", QvTestSrv::pki("ca.pem"), "-verify_hostname",
           "sig.test", "-verify_return_error", "-quiet", "-ign_eof"});
  s.write_in(registration("peer-ossl", 77));
  // Asks for a header and two more bytes, since an answer carrying a non-zero sequence id has at
  // least a tag byte and a value byte. The read returns everything available, and all of it is
  // then taken as one frame.
  bytes got = s.read_out(CMDHEAD_SIZE + 2, 10000);
  ASSERT_GE(got.size(), (size_t)CMDHEAD_SIZE);
  frame f;
  int bsize;
  ASSERT_NE(pbp_unpack_header(&f.cmd, &f.version, &bsize, got.data(), (int)got.size()), nullptr);
  f.raw = got;
  EXPECT_EQ(reg_of(f).rid, 77u);
  EXPECT_EQ(reg_of(f).errcode, 0);
  auto tls = srv.wait_event(ev_is("tls"));
  ASSERT_TRUE(tls);
  EXPECT_EQ((*tls)["ok"], true);
}

TEST(QvTestSrvTls, Tls11IsRefused) {
  QvTestSrv srv({.tls = true});
  const std::string connect = "127.0.0.1:" + std::to_string(srv.sig_port());
  // OpenSSL 3.0 offers TLS 1.1 only at security level 0.
  child s({"openssl", "s_client", "-connect", connect, "-CAfile", QvTestSrv::pki("ca.pem"), "-tls1_1", "-cipher",
           "DEFAULT:@SECLEVEL=0", "-quiet"});
  // The request is written although the handshake should fail, so the empty output and the missing
  // "register" event below show that it never got through.
  s.write_in(registration("peer-old", 1));
  EXPECT_TRUE(s.read_out(1, 3000).empty());
  EXPECT_NE(s.wait_exit(10000), 0);
  auto tls = srv.wait_event(ev_is("tls"));
  ASSERT_TRUE(tls);
  EXPECT_EQ((*tls)["ok"], false);
  // The failed handshake is already in the log at this point, so a short wait is enough to look
  // for a registration that should not follow it.
  EXPECT_FALSE(srv.wait_event(ev_is("register"), 200));
}

TEST(QvTestSrvTls, RuntimeBaseClientVerifiesTheServer) {
  struct row {
    const char *cert, *key;
    bool want_connected;
  };
  // One good certificate and three bad ones, each with a fresh server. The CA given to the client
  // is the same in all four rounds, so only the server's certificate decides the outcome.
  for (const row &r : {row{"sig.pem", "sig.key", true}, row{"other.pem", "other.key", false},
                       row{"expired.pem", "expired.key", false}, row{"self.pem", "self.key", false}}) {
    SCOPED_TRACE(r.cert);
    QvTestSrv srv({.tls = true, .cert = r.cert, .key = r.key});
    tls_client c;
    ASSERT_EQ(c.open(srv.sig_port(), QvTestSrv::pki("ca.pem")), 0);
    ASSERT_TRUE(c.pump_until([&] { return !c.events.empty(); }));
    if (!r.want_connected) {
      // Compares the whole list: exactly one event, an error, with no "connected" before it.
      EXPECT_EQ(c.events, std::vector<int>{TPHND_EVT_ERROR});
      continue;
    }
    ASSERT_EQ(c.events, std::vector<int>{TPHND_EVT_CONNECTED});
    const bytes reg = registration("peer-tls", 5);
    ASSERT_EQ(tphnd_send_msg(c.hnd, reg.data(), (int)reg.size()), (int)reg.size());
    ASSERT_TRUE(c.pump_until([&] { return c.got.size() >= (size_t)CMDHEAD_SIZE + 2; }));
    // The command is filled in by hand, so the check inside reg_of() proves nothing here. The next
    // line therefore looks at the received byte: offset 5 follows the four length bytes and the
    // version.
    frame f{QV_REMOTECTL_RESP, PBP_VERSION, c.got};
    EXPECT_EQ(c.got[5], QV_REMOTECTL_RESP);
    EXPECT_EQ(reg_of(f).rid, 5u);
    EXPECT_EQ(reg_of(f).errcode, 0);
  }
}

// ================================================================ nonce proof

constexpr int k_any_failure = 1;

TEST(QvTestSrvProof, NonceProofAsTheClientChecksIt) {
  struct row {
    const char *proof;  // switch
    const char *pubkey;
    int want_check;     // twauth_check_sign_with_ak_rv, or k_any_failure
    size_t want_len;    // of the answer's nonce field
  };
  // The first two rows give the same proof to two files of the public key, so both must be
  // accepted. The failing rows tell a full-length wrong signature (64 bytes, TP_ERR_SIGN) from a
  // cut one (17 bytes, TP_ERR_CRYPTO).
  const row rows[] = {
      {"good", "sig_rsa.pub.pem", 0, 64},
      {"good", "sig_rsa.pkcs1.pub.pem", 0, 64},
      {"wrong", "sig_rsa.pub.pem", TP_ERR_SIGN, 64},
      {"short", "sig_rsa.pub.pem", TP_ERR_CRYPTO, 17},
      {"empty", "sig_rsa.pub.pem", k_any_failure, 0},
  };
  QvTestSrv srv({.rsa_key = true});
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.proof) + " " + r.pubkey);
    // The server is shared by all rows, so the switch is set, and its "ok" awaited, before the
    // registration it should affect.
    ASSERT_EQ(srv.ctl(std::string("proof ") + r.proof), "ok");
    twauth_t *tw = twauth_new(32, 16, QvTestSrv::pki(r.pubkey).c_str());
    ASSERT_NE(tw, nullptr);
    ASSERT_EQ(twauth_generate_nonce(tw, nullptr, 0), 0);
    client c(srv.sig_port());
    // The nonce sent is the one held in tw, and the check below must use the same tw, because the
    // answer is a proof for that nonce alone.
    auto f = c.register_as("peer-n", 3, bytes(tw->nonce, tw->nonce + tw->nonce_len));
    ASSERT_TRUE(f);
    reg_answer a = reg_of(*f);
    EXPECT_EQ(a.errcode, 0);
    EXPECT_EQ(a.nonce.size(), r.want_len);
    const int check = twauth_check_sign_with_ak_rv(tw, a.nonce.data(), (uint32_t)a.nonce.size());
    // For an empty proof the test fixes only that the check fails, not with which code.
    if (r.want_check == k_any_failure)
      EXPECT_NE(check, 0);
    else
      EXPECT_EQ(check, r.want_check);
    twauth_del(tw);
  }
  // Read without waiting, so this relies on the server logging a registration before its answer
  // reaches the client. The list also proves the order, with two "good" entries for the two key
  // files.
  auto regs = srv.events();
  std::vector<std::string> proofs;
  for (const auto &e : regs)
    if (e["ev"] == "register") proofs.push_back(e["proof"]);
  EXPECT_EQ(proofs, (std::vector<std::string>{"good", "good", "wrong", "short", "empty"}));
}

TEST(QvTestSrvProof, NonceThatDoesNotDecryptOrNoKey) {
  {
    QvTestSrv srv({.rsa_key = true});
    client c(srv.sig_port());
    // 256 equal bytes that were not encrypted with the public key. With a key loaded, the server
    // must report an error and send no proof; the second block sends the same bytes to a server
    // without a key and expects success, still with no proof.
    auto f = c.register_as("peer-bad", 1, bytes(256, 0x42));
    ASSERT_TRUE(f);
    EXPECT_EQ(reg_of(*f).errcode, 1);
    EXPECT_TRUE(reg_of(*f).nonce.empty());
    // "proof" is looked up only after the event is known to be a registration. [] on a const json
    // object requires the key, so the order around && matters in predicates like this one.
    EXPECT_TRUE(srv.wait_event([](const json &e) { return e["ev"] == "register" && e["proof"] == "bad"; }));
  }
  {
    QvTestSrv srv;  // no --rsa-key: answered without a proof
    client c(srv.sig_port());
    auto f = c.register_as("peer-nokey", 1, bytes(256, 0x42));
    ASSERT_TRUE(f);
    EXPECT_EQ(reg_of(*f).errcode, 0);
    EXPECT_TRUE(reg_of(*f).nonce.empty());
    EXPECT_TRUE(srv.wait_event([](const json &e) { return e["ev"] == "register" && e["proof"] == "nokey"; }));
  }
}

// ================================================================ forwarding

class QvTestSrvPair : public ::testing::Test {
 protected:
  // Connects a before b, which makes b the server's second connection; a later test looks for conn
  // 2. Both are registered before a test body starts, since forwarding needs both names known.
  void SetUp() override {
    srv = std::make_unique<QvTestSrv>(QvTestSrvOptions{.extra = {"--turn", "127.0.0.9:3479", "--turn-pass",
                                                                 "relay-pass"}});
    a = std::make_unique<client>(srv->sig_port());
    b = std::make_unique<client>(srv->sig_port());
    ASSERT_TRUE(a->register_as("peer-a"));
    ASSERT_TRUE(b->register_as("peer-b"));
  }
  // Members are destroyed in reverse order, so the clients disconnect before the server is
  // stopped.
  std::unique_ptr<QvTestSrv> srv;
  std::unique_ptr<client> a, b;
};

// A body with the routing field, plus a field the schema does not know.
template <typename T>
bytes with_unknown(int cmd, T &m, int version) {
  bytes f = frame_of(cmd, &m.base, version);
  // The tag is 99 << 3 with wire type 0, so 792. As a varint that is 0x98 (the low seven bits 0x18
  // plus the continuation bit) and then 0x06, since 792 >> 7 is 6.
  const uint8_t unknown[] = {0x98, 0x06, 0x2A};  // field 99, varint 42
  f.insert(f.end(), unknown, unknown + sizeof unknown);
  // The length field counts everything after its own four bytes: version, command and body. It has
  // to be written again because the body just grew by three bytes; with the old value the receiver
  // would take the extra bytes for the start of another frame.
  const uint32_t len = (uint32_t)f.size() - 4;
  std::memcpy(f.data(), &len, 4);
  return f;
}

TEST_F(QvTestSrvPair, ForwardsByTheNamedPeerByteForByte) {
  char a_id[] = "peer-a", b_id[] = "peer-b";
  Tcpsession__MakeCallReq mc = TCPSESSION__MAKE_CALL_REQ__INIT;
  mc.sequenceid = 11;
  mc.caller = a_id;
  mc.callee = b_id;
  mc.callersdp = const_cast<char *>("candidate text");
  Tcpsession__MakeCallResp mr = TCPSESSION__MAKE_CALL_RESP__INIT;
  mr.sequenceid = 11;
  mr.caller = a_id;
  mr.callee = b_id;
  Tcpsession__Tcp2pMakeCallReq tq = TCPSESSION__TCP2P_MAKE_CALL_REQ__INIT;
  tq.sequenceid = 45;
  tq.localpeerid = a_id;
  tq.remotepeerid = b_id;
  Tcpsession__Tcp2pMakeCallResp tr = TCPSESSION__TCP2P_MAKE_CALL_RESP__INIT;
  // The names swap sides here: in 46 the local peer is the one answering and the remote peer is
  // the original caller. In 12 and 90 caller and callee keep their meaning from the request, so
  // the server must route those by caller.
  tr.sequenceid = 45;
  tr.localpeerid = b_id;
  tr.remotepeerid = a_id;  // the caller
  Tcpsession__QVGetLanInfoReq lq = TCPSESSION__QVGET_LAN_INFO_REQ__INIT;
  lq.sequenceid = 89;
  lq.caller = a_id;
  lq.callee = b_id;
  Tcpsession__QVGetLanInfoResp lr = TCPSESSION__QVGET_LAN_INFO_RESP__INIT;
  lr.sequenceid = 89;
  lr.caller = a_id;
  lr.callee = b_id;
  struct row {
    const char *what;
    client *from, *to;
    bytes frame;
  };
  // The versions differ on purpose (4, 7 and 3). The comparison covers the whole frame, so a
  // server that rebuilt the header with its own version would fail on the rows with 7 and 3.
  const row rows[] = {
      {"11 to the callee", a.get(), b.get(), with_unknown(QV_MAKECALL_REQ, mc, 4)},
      {"12 to the caller", b.get(), a.get(), with_unknown(QV_MAKECALL_RESP, mr, 7)},
      {"45 to remotePeerid", a.get(), b.get(), with_unknown(QV_TCP2P_MAKECALL_REQ, tq, 4)},
      {"46 to remotePeerid, the caller", b.get(), a.get(), with_unknown(QV_TCP2P_MAKECALL_RESP, tr, 4)},
      {"89 to the callee", a.get(), b.get(), with_unknown(QV_GET_LAN_INFO_REQ, lq, 4)},
      {"90 to the caller", b.get(), a.get(), with_unknown(QV_GET_LAN_INFO_RESP, lr, 3)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    r.from->send(r.frame);
    auto f = r.to->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(hex(f->raw), hex(r.frame));
  }
  auto fwd = srv->wait_event([](const json &e) { return e["ev"] == "fwd" && e["cmd"] == 46; });
  ASSERT_TRUE(fwd);
  EXPECT_EQ((*fwd)["from"], "peer-b");
  EXPECT_EQ((*fwd)["to"], "peer-a");
}

TEST_F(QvTestSrvPair, RelayRequestGetsTurnServerAndSessionId) {
  uint8_t key[32] = {1, 2, 3};
  Tcpsession__SwapAuthInfo ai = TCPSESSION__SWAP_AUTH_INFO__INIT;
  ai.kcpconv = 99;
  ai.aeskey = {sizeof key, key};
  ai.tmver = 1;
  Tcpsession__GetTSReq req = TCPSESSION__GET_TSREQ__INIT;
  req.sequenceid = 29;
  req.caller = const_cast<char *>("peer-a");
  req.callee = const_cast<char *>("peer-b");
  req.kcpconv = 99;
  req.aeskey = {sizeof key, key};
  req.access_token = const_cast<char *>("token");
  req.authinfo = &ai;
  const bytes sent = frame_of(QV_GETTS_REQ, &req.base);
  a->send(sent);
  auto f = b->next();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->cmd, QV_GETTS_REQ);
  auto *got = f->decode<Tcpsession__GetTSReq>(&tcpsession__get_tsreq__descriptor);
  ASSERT_NE(got, nullptr);
  ASSERT_NE(got->tsinfo, nullptr);
  // Host, port and password must match the --turn and --turn-pass arguments given in the fixture;
  // the request itself carried no server information.
  EXPECT_STREQ(got->tsinfo->host, "127.0.0.9");
  EXPECT_EQ(got->tsinfo->port, 3479u);
  EXPECT_STREQ(got->tsinfo->username, "");  // the client then uses its peer id
  EXPECT_STREQ(got->tsinfo->password, "relay-pass");
  EXPECT_FALSE(got->tsinfo->tls);
  EXPECT_GT(got->sessionid, 0);
  // Copied out because got is freed before the callee's answer is built with this id.
  const int64_t sid = got->sessionid;
  // Every other field unchanged.
  Tcpsession__TurnSrvInfo *ts = got->tsinfo;
  // Takes off the two fields the server added and packs the rest again. A null submessage and a
  // zero number are left out of the encoding, so the result must equal the bytes a sent.
  got->tsinfo = nullptr;
  got->sessionid = 0;
  EXPECT_EQ(hex(frame_of(QV_GETTS_REQ, &got->base)), hex(sent));
  // Put back so that free_unpacked releases the relay information along with the rest of the
  // message.
  got->tsinfo = ts;
  tcpsession__get_tsreq__free_unpacked(got, nullptr);

  // The callee's answer comes back unchanged.
  Tcpsession__GetTSResp resp = TCPSESSION__GET_TSRESP__INIT;
  resp.sequenceid = 29;
  resp.caller = const_cast<char *>("peer-a");
  resp.callee = const_cast<char *>("peer-b");
  resp.sessionid = sid;
  resp.role = 1;
  const bytes back = frame_of(QV_GETTS_RESP, &resp.base);
  b->send(back);
  auto g = a->next();
  ASSERT_TRUE(g);
  EXPECT_EQ(hex(g->raw), hex(back));
}

TEST_F(QvTestSrvPair, UnknownPeerOrUnregisteredSenderIsNotForwarded) {
  Tcpsession__MakeCallReq mc = TCPSESSION__MAKE_CALL_REQ__INIT;
  mc.sequenceid = 1;
  mc.caller = const_cast<char *>("peer-a");
  mc.callee = const_cast<char *>("nobody");
  a->send(frame_of(QV_MAKECALL_REQ, &mc.base));
  EXPECT_TRUE(srv->wait_event([](const json &e) { return e["ev"] == "drop" && e["why"] == "no peer"; }));
  auto hb = a->heartbeat(8);  // the sender's connection keeps working
  ASSERT_TRUE(hb);
  EXPECT_EQ(answered_rid(*hb), 8u);

  client c(srv->sig_port());  // never registers
  // The same message now names a peer that does exist, so the missing registration is the only
  // reason left to drop it.
  mc.callee = const_cast<char *>("peer-b");
  c.send(frame_of(QV_MAKECALL_REQ, &mc.base));
  EXPECT_TRUE(srv->wait_event([](const json &e) { return e["ev"] == "drop" && e["why"] == "not registered"; }));
  auto chb = c.heartbeat(9);
  ASSERT_TRUE(chb);
  EXPECT_EQ(answered_rid(*chb), 9u);
  // Only the second message named peer-b. Both drops are already logged and c has had a later
  // answer, so a short wait is enough.
  EXPECT_FALSE(b->next(300));
}

TEST_F(QvTestSrvPair, QueriesEchoTheirRequest) {
  Tcpsession__Tcp2pReportReq tr = TCPSESSION__TCP2P_REPORT_REQ__INIT;
  // Needs more than 32 bits, so an id shortened anywhere on the way would show.
  tr.sequenceid = 0x1234567890ULL;
  tr.localpeerid = const_cast<char *>("peer-a");
  a->send(frame_of(QV_TCP2P_REPORT_REQ, &tr.base));
  auto f = a->next();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->cmd, QV_TCP2P_REPORT_RESP);
  auto *r48 = f->decode<Tcpsession__Tcp2pReportResp>(&tcpsession__tcp2p_report_resp__descriptor);
  ASSERT_NE(r48, nullptr);
  EXPECT_EQ(r48->sequenceid, 0x1234567890ULL);
  EXPECT_EQ(r48->errcode, 0);
  tcpsession__tcp2p_report_resp__free_unpacked(r48, nullptr);

  // Returns {-1, ""} when no answer comes. It uses EXPECT because ASSERT needs a function that
  // returns void, and copies the peer id into a string before the message is freed.
  auto random_remote = [](client &c, uint64_t rid) {
    Tcpsession__GetRandomRemoteReq q = TCPSESSION__GET_RANDOM_REMOTE_REQ__INIT;
    q.sequenceid = rid;
    q.local_natype = -1;
    c.send(frame_of(QV_GET_RANDOM_REMOTE_REQ, &q.base));
    auto f = c.next();
    EXPECT_TRUE(f);
    std::pair<int, std::string> out{-1, ""};
    if (!f) return out;
    EXPECT_EQ(f->cmd, QV_GET_RANDOM_REMOTE_RESP);
    auto *m = f->decode<Tcpsession__GetRandomRemoteResp>(&tcpsession__get_random_remote_resp__descriptor);
    EXPECT_EQ(m->sequenceid, rid);
    out = {m->errcode, m->remotepeerid};
    tcpsession__get_random_remote_resp__free_unpacked(m, nullptr);
    return out;
  };
  // With two peers registered and the asker left out, peer-b is the only possible result, so a
  // random choice can be tested exactly.
  EXPECT_EQ(random_remote(*a, 67), (std::pair<int, std::string>{0, "peer-b"}));
  b.reset();  // B leaves: no other peer
  // The server notices the disconnect in its own time. Without waiting for its log entry, the next
  // query could still be given peer-b.
  ASSERT_TRUE(srv->wait_event([](const json &e) { return e["ev"] == "close" && e["conn"] == 2; }));
  EXPECT_EQ(random_remote(*a, 68).first, 2006);
}

TEST_F(QvTestSrvPair, LaterRegistrationTakesThePeerIdOver) {
  client a2(srv->sig_port());
  ASSERT_TRUE(a2.register_as("peer-a"));
  EXPECT_TRUE(a->closed());
  Tcpsession__MakeCallResp mr = TCPSESSION__MAKE_CALL_RESP__INIT;
  // The answer is addressed by name only. It has to arrive at a2, which shows that the name now
  // leads to the new connection.
  mr.caller = const_cast<char *>("peer-a");
  mr.sequenceid = 3;
  b->send(frame_of(QV_MAKECALL_RESP, &mr.base));
  auto f = a2.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, QV_MAKECALL_RESP);
  EXPECT_TRUE(srv->wait_event([](const json &e) { return e["ev"] == "close" && e["why"] == "replaced"; }));
}

// ================================================================ reports

bytes report_request(int items, size_t data_size) {
  // Full size from the start, so the addresses put into dp stay valid. The messages refer to oc,
  // od, sm and the payloads without owning them, so all of these must live until packing is done.
  std::vector<Tcpsession__QvpReportData> d((size_t)items);
  std::vector<Tcpsession__QvpReportData *> dp;
  std::vector<bytes> payloads;
  Tcpsession__OnConnect oc = TCPSESSION__ON_CONNECT__INIT;
  int32_t codes[] = {0, -999};
  oc.remotepid = const_cast<char *>("peer-b");
  oc.kcpconv = 7;
  oc.n_errcodes = 2;
  oc.errcodes = codes;
  Tcpsession__OnDestroy od = TCPSESSION__ON_DESTROY__INIT;
  od.remotepid = const_cast<char *>("peer-b");
  od.kcpconv = 7;
  Tcpsession__OnServiceMap sm = TCPSESSION__ON_SERVICE_MAP__INIT;
  std::string remote(data_size, 'r');
  sm.remote = remote.data();
  sm.port = 8080;
  for (int i = 0; i < items; ++i) {
    // A value-initialised struct has no descriptor, and protobuf-c cannot pack it; this call sets
    // the descriptor and the field defaults.
    protobuf_c_message_init(&tcpsession__qvp_report_data__descriptor, &d[(size_t)i]);
    // The kinds rotate: item 0 is onConnect, 1 onDestroy, 2 onServiceMap, 3 onConnect again.
    // data_size affects only every third item, so 50 items of 1200 contain 16 long ones, or 19200
    // bytes before the rest is added.
    const ProtobufCMessage *m = i % 3 == 0 ? &oc.base : i % 3 == 1 ? &od.base : &sm.base;
    d[(size_t)i].action = const_cast<char *>(i % 3 == 0 ? "onConnect" : i % 3 == 1 ? "onDestroy" : "onServiceMap");
    bytes p(protobuf_c_message_get_packed_size(m));
    protobuf_c_message_pack(m, p.data());
    payloads.push_back(p);
    d[(size_t)i].actime = 1700000000 + (uint64_t)i;
  }
  // A second loop, so that pointers into payloads are taken only after the vector has stopped
  // growing.
  for (int i = 0; i < items; ++i) {
    d[(size_t)i].data = {payloads[(size_t)i].size(), payloads[(size_t)i].data()};
    dp.push_back(&d[(size_t)i]);
  }
  Tcpsession__ReportReq rr = TCPSESSION__REPORT_REQ__INIT;
  rr.sequenceid = 1;
  rr.pid = const_cast<char *>("peer-a");
  rr.partnerid = const_cast<char *>("8769");
  rr.productid = 8888;
  rr.n_rptdatas = dp.size();
  rr.rptdatas = dp.data();
  uint8_t *out = nullptr;
  int len = 0;
  EXPECT_EQ(pbp_pack_ReportReq(&rr, &out, &len), 0);
  // The packed buffer is malloc'ed for the caller, so it is copied into the vector and then freed.
  bytes f(out, out + len);
  free(out);
  return f;
}

TEST(QvTestSrvReports, AnsweredOnBothListenersWithDecodedItems) {
  QvTestSrv srv({.report = true});
  ASSERT_NE(srv.report_port(), 0);
  const bytes req = report_request(3, 10);
  for (uint16_t port : {srv.report_port(), srv.sig_port()}) {
    SCOPED_TRACE(port);
    client c(port);  // reports need no registration
    c.send(req);
    // Length 2 (low byte first), version 4, command 0x2A, which is 42. The body is empty because
    // an error code of 0 is not encoded, so six bytes are the whole answer.
    EXPECT_EQ(hex(c.fill(6)), "02000000042A");
  }
  auto recv = srv.wait_event([](const json &e) { return e["ev"] == "recv" && e["cmd"] == 41; });
  ASSERT_TRUE(recv);
  const json &items = (*recv)["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["action"], "onConnect");
  EXPECT_EQ(items[0]["acTime"], 1700000000);
  EXPECT_EQ(items[0]["msg"]["errcodes"], json::parse("[0,-999]"));
  EXPECT_EQ(items[1]["msg"]["remotePid"], "peer-b");
  EXPECT_EQ(items[2]["msg"]["port"], 8080);

  // A batch of 50 items, about 20 KiB.
  const bytes big = report_request(50, 1200);
  EXPECT_GT(big.size(), 20000u);
  client c(srv.report_port());
  c.send(big);
  EXPECT_EQ(hex(c.fill(6)), "02000000042A");
}

// ================================================================ fault switches

TEST(QvTestSrvFaults, EachSwitchActsOnTheWireAndInTheLog) {
  // One server serves every block below, so a switch that would disturb a later block is turned
  // off or cleared at the end of its own. Each block opens new connections.
  QvTestSrv srv({.report = true});
  auto fault_logged = [&](const std::string &sw) {
    return srv.wait_event([sw](const json &e) { return e["ev"] == "fault" && e["switch"] == sw; }).has_value();
  };
  // Requires both the "ok" on the control socket and the log entry, so the switch is in force
  // before the block sends anything.
  auto set = [&](const std::string &sw) {
    EXPECT_EQ(srv.ctl(sw), "ok") << sw;
    EXPECT_TRUE(fault_logged(sw)) << sw;
  };

  {  // refuse ERR NXT N, then registrations pass again
    set("refuse 7 20 1");
    client c(srv.sig_port());
    reg_answer r = reg_of(*c.register_as("peer-r"));
    EXPECT_EQ(r.errcode, 7);
    EXPECT_EQ(r.nxt, 20u);
    // Sent on the same connection: a refusal leaves it open, and the count of 1 is used up.
    EXPECT_EQ(reg_of(*c.register_as("peer-r", 2)).errcode, 0);
  }
  {  // regnxt, hbnxt
    set("regnxt 45");
    set("hbnxt 12");
    client c(srv.sig_port());
    EXPECT_EQ(reg_of(*c.register_as("peer-n")).nxt, 45u);
    auto hb = c.heartbeat(4);
    ASSERT_TRUE(hb);
    auto *m = hb->decode<Tcpsession__HeartbeatResp>(&tcpsession__heartbeat_resp__descriptor);
    EXPECT_EQ(m->nxt, 12u);
    tcpsession__heartbeat_resp__free_unpacked(m, nullptr);
  }
  {  // withhold SEC
    set("withhold 1");
    client c(srv.sig_port());
    c.send(registration("peer-w", 1));
    // Half a second lies within the one second for which the answer is withheld.
    EXPECT_FALSE(c.next(500));
    set("withhold 0");
    EXPECT_TRUE(c.register_as("peer-w", 2));
  }
  {  // drop CMD N: the next frame only
    set("drop 13 1");
    client c(srv.sig_port());
    EXPECT_FALSE(c.heartbeat(1, 300));
    EXPECT_TRUE(c.heartbeat(2));
    EXPECT_TRUE(srv.wait_event([](const json &e) { return e["ev"] == "drop" && e["why"] == "fault"; }));
  }
  {  // delay CMD MS
    set("delay 13 400");
    client c(srv.sig_port());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.heartbeat(1));
    // Twenty milliseconds less than the 400 that were set, to allow for timer rounding. Only the
    // lower bound is checked, so a busy machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(380));
    set("clear");
  }
  {  // dup CMD: every heartbeat answer twice
    set("dup 13");
    client c(srv.sig_port());
    c.send(client::heartbeat_frame(5));
    // The two variables are initialised from left to right, so f1 is the frame that arrived first.
    // The replay block relies on the same order.
    auto f1 = c.next(), f2 = c.next();
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(answered_rid(*f1), 5u);
    EXPECT_EQ(hex(f1->raw), hex(f2->raw));
    set("clear");
  }
  {  // split CMD MS: the report answer as its first byte, then the rest
    set("split 41 1500");
    client c(srv.report_port());
    c.send(report_request(1, 1));
    // fill() takes everything that has arrived, so a result of exactly one byte proves that the
    // rest was held back.
    EXPECT_EQ(hex(c.fill(1)), "02");
    EXPECT_EQ(hex(c.fill(6, 100)), "02");  // the rest is still 1.5 s away
    EXPECT_EQ(hex(c.fill(6, 5000)), "02000000042A");
    set("clear");
  }
  {  // rpterr ERR
    set("rpterr -1");
    client c(srv.report_port());
    c.send(report_request(1, 1));
    // -1 is encoded as a ten-byte varint (nine FF and 01) after the tag 08, so the body has 11
    // bytes. With version and command that makes 13, or 0D, and with the four length bytes 17 in
    // total.
    EXPECT_EQ(hex(c.fill(17)), "0D00000004" "2A" "08FFFFFFFFFFFFFFFFFF01");
    set("clear");
  }
  {  // replay CMD, random PID, garbage N PID, close PID
    client a(srv.sig_port()), b(srv.sig_port());
    ASSERT_TRUE(a.register_as("peer-a"));
    ASSERT_TRUE(b.register_as("peer-b"));
    set("replay 11");
    Tcpsession__MakeCallReq mc = TCPSESSION__MAKE_CALL_REQ__INIT;
    mc.callee = const_cast<char *>("peer-b");
    mc.sequenceid = 1;
    // Two requests that differ only in their sequence id, so it is clear from the bytes which of
    // them was replayed.
    const bytes first = frame_of(QV_MAKECALL_REQ, &mc.base);
    mc.sequenceid = 2;
    const bytes second = frame_of(QV_MAKECALL_REQ, &mc.base);
    a.send(first);
    ASSERT_TRUE(b.next());
    a.send(second);
    auto r1 = b.next(), r2 = b.next();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(hex(r1->raw), hex(first));  // the previous one again, then the new one
    EXPECT_EQ(hex(r2->raw), hex(second));

    set("random peer-x");
    Tcpsession__GetRandomRemoteReq q = TCPSESSION__GET_RANDOM_REMOTE_REQ__INIT;
    q.sequenceid = 6;
    a.send(frame_of(QV_GET_RANDOM_REMOTE_REQ, &q.base));
    auto g = a.next();
    ASSERT_TRUE(g);
    auto *m = g->decode<Tcpsession__GetRandomRemoteResp>(&tcpsession__get_random_remote_resp__descriptor);
    EXPECT_STREQ(m->remotepeerid, "peer-x");
    tcpsession__get_random_remote_resp__free_unpacked(m, nullptr);

    set("garbage 2500 peer-b");
    // Refers to b's own buffer, and the junk stays in it. The header promises 3500 bytes of body,
    // so next() would need 3506 bytes and finds only 2500; b is of no use for frames after this.
    const bytes &junk = b.fill(2500);
    ASSERT_EQ(junk.size(), 2500u);
    int cmd, ver, bsize;
    ASSERT_NE(pbp_unpack_header(&cmd, &ver, &bsize, junk.data(), (int)junk.size()), nullptr);
    EXPECT_EQ(cmd, 200);
    EXPECT_EQ(bsize, 3500);  // never completes
    EXPECT_FALSE(b.next(200));

    set("close peer-b");
    EXPECT_TRUE(b.closed());
    // Closing b by name must leave the other connection working.
    EXPECT_TRUE(a.heartbeat(3));
    set("clear");
  }
  {  // silent on: TLS-less accept, nothing answered
    set("silent on");
    client c(srv.sig_port());
    c.send(registration("peer-s", 1));
    EXPECT_FALSE(c.next(300));
    set("silent off");
    // Uses the connection opened while the server was silent: it had been accepted and only
    // ignored.
    EXPECT_TRUE(c.register_as("peer-s", 2));
  }
  {  // reset on: new connections are reset at once
    set("reset on");
    client c(srv.sig_port());
    // The system completes the TCP connection before the server resets it, so connect() succeeds
    // and the reset shows up as a read error, which closed() accepts.
    EXPECT_TRUE(c.closed());
    set("reset off");
    client d(srv.sig_port());
    EXPECT_TRUE(d.register_as("peer-after-reset"));
  }
  // Bad switches are refused on the control socket.
  for (const char *bad : {"bogus", "drop x", "refuse 1", "proof maybe", "silent maybe", "garbage 0"})
    EXPECT_EQ(srv.ctl(bad).rfind("err ", 0), 0u) << bad;
}

TEST(QvTestSrvFaults, SwitchesGivenAtStart) {
  QvTestSrv srv({.faults = {"refuse 9 3", "hbnxt 77"}});
  client c(srv.sig_port());
  EXPECT_EQ(reg_of(*c.register_as("peer-f")).errcode, 9);
  EXPECT_EQ(reg_of(*c.register_as("peer-f")).errcode, 9);  // all, without N
  // The refused connection is still served, so the second start switch can be checked on it.
  auto hb = c.heartbeat(1);
  ASSERT_TRUE(hb);
  auto *m = hb->decode<Tcpsession__HeartbeatResp>(&tcpsession__heartbeat_resp__descriptor);
  EXPECT_EQ(m->nxt, 77u);
  tcpsession__heartbeat_resp__free_unpacked(m, nullptr);
}

// ================================================================ robustness and life cycle

TEST(QvTestSrvLife, BrokenClientIsClosedAndOthersContinue) {
  QvTestSrv srv;
  client good(srv.sig_port()), bad(srv.sig_port());
  ASSERT_TRUE(good.register_as("peer-good"));
  // The length counts version and command, so 2 is the smallest valid value. No later byte could
  // repair the stream after this, and the server has to give the connection up.
  bad.send({1, 0, 0, 0, 4, 13});  // length 1: no frame
  EXPECT_TRUE(bad.closed());
  EXPECT_TRUE(srv.wait_event([](const json &e) { return e["ev"] == "close" && e["why"] == "broken"; }));
  EXPECT_TRUE(good.heartbeat(2));
  // A body that does not decode is dropped, the connection stays.
  good.send({3, 0, 0, 0, 4, 13, 0x08});
  // That body is a single tag byte for field 1 with its value missing. The length of 3 is right,
  // so the next frame still starts in the right place and the connection can stay.
  EXPECT_TRUE(srv.wait_event([](const json &e) { return e["ev"] == "drop" && e["why"] == "unknown"; }));
  EXPECT_TRUE(good.heartbeat(3));
}

TEST(QvTestSrvLife, StartOutputEventsAndStop) {
  QvTestSrv srv({.report = true, .rsa_key = true});
  {
    client c(srv.sig_port());
    // The id is written to the event log, so these bytes test that the server still produces valid
    // JSON lines, one object on each.
    std::string odd = "peer-\xff\xfe\n\"q\"";  // not UTF-8, with quote and newline
    ASSERT_TRUE(c.register_as(odd));
    ASSERT_TRUE(c.heartbeat(1));
  }
  // Stopping comes before reading: the process has ended, so the log is complete and its last
  // entry must be "stop". The destructor may call stop() again.
  EXPECT_EQ(srv.stop(), 0);
  const auto ev = srv.events();  // fails on any line that is not JSON
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["ev"], "stop");
  int listens = 0;
  for (const auto &e : ev) {
    EXPECT_TRUE(e.contains("t") && e.contains("ev"));
    if (e["ev"] == "listen") ++listens;
    if (e["ev"] == "recv") {
      EXPECT_TRUE(e.contains("conn") && e.contains("cmd") && e.contains("name") && e.contains("msg"));
      if (e["cmd"] == 13) {
        EXPECT_EQ(e["name"], "QV_HEARTBEAT_REQ");
        EXPECT_EQ(e["msg"]["natype"], -1);
        EXPECT_EQ(e["msg"]["sequenceID"], 1);
      }
    }
  }
  // One entry for the signalling listener and one for the report listener.
  EXPECT_EQ(listens, 2);
}

TEST(QvTestSrvLife, ExitStatuses) {
  // 2 stands for a command line that is wrong in itself: an unknown option, no arguments, a
  // certificate without its key, an unknown fault switch. 3 stands for valid arguments that cannot
  // be carried out, such as a missing file or a port in use.
  EXPECT_EQ(QvTestSrv::run_status({"--bogus"}), 2);
  EXPECT_EQ(QvTestSrv::run_status({}), 2);
  EXPECT_EQ(QvTestSrv::run_status({"--sig", "127.0.0.1:0", "--tls-cert", QvTestSrv::pki("sig.pem")}), 2);
  EXPECT_EQ(QvTestSrv::run_status({"--sig", "127.0.0.1:0", "--fault", "bogus"}), 2);
  EXPECT_EQ(QvTestSrv::run_status({"--sig", "127.0.0.1:0", "--rsa-key", "/nonexistent/key.pem"}), 3);
  EXPECT_EQ(QvTestSrv::run_status({"--sig", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem", "--tls-key",
                                   QvTestSrv::pki("sig.key")}),
            3);
  // Holds its port while a second instance is told to use the same one, so that instance fails to
  // listen.
  QvTestSrv srv;
  EXPECT_EQ(QvTestSrv::run_status({"--sig", "127.0.0.1:" + std::to_string(srv.sig_port())}), 3);
}

}  // namespace
