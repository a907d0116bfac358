// The daemon's front end without a process: the lost-session policy against a
// fake of the library, the query reader, integer fields, the Basic check, the
// credentials file, the Host check, the JSON writer, and whole requests fed
// through the server's receive step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "httpsrv.h"
#include "httpsrv_auth.h"
#include "httpsrv_json.h"
#include "httpsrv_query.h"
#include "qvch.h"
#include "support/fake_api.h"

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

namespace {

// Encodes the test credentials for the Authorization headers, so httpsrv_basic_check is tested
// against text built on its own. Three bytes give four characters; "u:pa:ss" has seven bytes, so
// two full groups go out and the last byte ends in "==". The unsigned char casts keep a byte above
// 0x7f from being sign-extended over its neighbours.
std::string b64(const std::string &in) {
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The sum stands on the left because in.size() - 2 would wrap around for a string shorter than
  // two bytes. The loop leaves i at the first byte not yet encoded, with none, one or two to go.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 3; k >= 0; --k) out += t[(v >> (6 * k)) & 63];
  }
  // One byte is left: its top six bits make the first character, its low two bits followed by four
  // zero bits the second. Those four bits must be zero, since the checker refuses a header where
  // they are set.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes are left: 16 bits spread over three characters, the third holding four bits and
    // two zero bits.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---- lost-session policy ----

TEST(Policy, RefreshOrDestroy) {
  // The middle three numbers are what the fake is told to answer and report. want is the exact
  // call list in order, so an extra call fails a row just as a missing one does.
  struct Case {
    const char *name;
    int refresh;
    int info_ret;
    int errcode;
    int refresh_ret;
    Calls want;
  };
  // Codes 780 and 781 lead to a refresh, the other codes to a destroy, and a refresh that fails
  // falls through to the destroy. The row without peer info keeps errcode 781 to show that the
  // code does not count when the lookup itself failed. With refresh off the peer info is not even
  // asked for.
  const std::vector<Case> table = {
      {"781 refreshed", 1, 0, 781, 0, {"qvp_peer_info nas", "qvc_refresh nas"}},
      {"780 refreshed", 1, 0, 780, 0, {"qvp_peer_info nas", "qvc_refresh nas"}},
      {"failed refresh destroys", 1, 0, 781, -2006, {"qvp_peer_info nas", "qvc_refresh nas", "qvp_destroy nas"}},
      {"666 destroys", 1, 0, 666, 0, {"qvp_peer_info nas", "qvp_destroy nas"}},
      {"444 destroys", 1, 0, 444, 0, {"qvp_peer_info nas", "qvp_destroy nas"}},
      {"311 destroys", 1, 0, 311, 0, {"qvp_peer_info nas", "qvp_destroy nas"}},
      {"778 destroys", 1, 0, 778, 0, {"qvp_peer_info nas", "qvp_destroy nas"}},
      {"no peer info destroys", 1, -2006, 781, 0, {"qvp_peer_info nas", "qvp_destroy nas"}},
      {"refresh off destroys", 0, 0, 781, 0, {"qvp_destroy nas"}},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the whole process, so its call list has to be emptied before each row
    // and its answers set after that.
    fake_api::reset();
    fake_api::state().peer_info_ret = c.info_ret;
    fake_api::state().peer_info.errcode = c.errcode;
    fake_api::state().refresh_ret = c.refresh_ret;
    qvch_set_auto_refresh(c.refresh);
    qvch_disconn_cb("nas", TUNNEL_LAN, nullptr);
    EXPECT_EQ(fake_api::state().calls, c.want);
  }
  // The connected and receive callbacks must leave the library alone; a call from either would
  // show up in the emptied list.
  fake_api::reset();
  qvch_conned_cb("nas", TUNNEL_LAN, nullptr);
  qvch_recv_cb("nas", 0, "x", 1, nullptr);
  EXPECT_TRUE(fake_api::state().calls.empty());
  // The switch outlives this test, so it is turned off again for the tests that run after it.
  qvch_set_auto_refresh(0);
}

// ---- query fields ----

TEST(Query, FieldsByNameDecoded) {
  // ret is 1 for a field with a value, 0 for one that is absent or empty, and -1 when the query is
  // refused.
  struct Case {
    const char *query;
    const char *name;
    int ret;
    const char *value;
  };
  // Its value is too long for a field. The string must outlive the table, because the last row
  // keeps a pointer into it.
  const std::string big = "remote_peerid=" + std::string(2048, 'a');
  // Names match whole, so xremote_peerid is no remote_peerid. A plus sign stays a plus, and hex
  // digits work in either case. Escapes that decode to NUL or a newline are refused, as are broken
  // ones, even when they sit in another field: x=%G1 spoils the lookup of v. A repeated name is
  // refused even if both values agree, so there is no question of which one wins.
  const std::vector<Case> table = {
      {"remote_peerid=a&x=1", "remote_peerid", 1, "a"},
      {"xremote_peerid=a&remote_peerid=b", "remote_peerid", 1, "b"},
      {"xremote_peerid=a", "remote_peerid", 0, ""},
      {"dst_addr=10.0.0.1%3A80", "dst_addr", 1, "10.0.0.1:80"},
      {"dst_addr=10.0.0.1%3a80", "dst_addr", 1, "10.0.0.1:80"},
      {"v=a+b", "v", 1, "a+b"},
      {"remote_peerid=", "remote_peerid", 0, ""},
      {"remote_peerid", "remote_peerid", 0, ""},
      {"a=1&&remote_peerid=z&", "remote_peerid", 1, "z"},
      {"v=%G1", "v", -1, ""},
      {"v=%4", "v", -1, ""},
      {"v=%00", "v", -1, ""},
      {"v=%0A", "v", -1, ""},
      {"x=%G1&v=1", "v", -1, ""},
      {"v=1&v=2", "v", -1, ""},
      {"remote_peerid=a&remote_peerid=a", "remote_peerid", -1, ""},
      {big.c_str(), "remote_peerid", -1, ""},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.query);
    char out[QVCH_QVAL_MAX];
    EXPECT_EQ(c.ret, httpsrv_parse_query_field(c.query, c.name, out));
    // On 0 the buffer must hold an empty string, so the reader has to write out even when it finds
    // nothing. After -1 its content is not looked at.
    if (c.ret >= 0) {
      EXPECT_STREQ(c.value, out);
    }
    // The check of the whole query must agree with the field reader: it fails for exactly those
    // rows where the reader gives -1, and passes where a field is merely absent.
    EXPECT_EQ(c.ret < 0 ? -1 : 0, httpsrv_query_check(c.query));
  }
}

TEST(Query, Integers) {
  struct Case {
    const char *text;
    bool ok;
    int32_t value;
  };
  // The whole text has to be a decimal number within 32 bits: 2147483647 passes and 2147483648
  // does not. A leading blank or plus, which strtol would take, is refused here.
  const std::vector<Case> table = {
      {"5", true, 5},           {"-1", true, -1},    {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN}, {"", false, 0}, {"5x", false, 0},
      {"0x10", false, 0},       {" 5", false, 0},    {"99999999999", false, 0},
      {"2147483648", false, 0}, {"--1", false, 0},   {"+5", false, 0},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.text);
    // No accepted row expects 77, so a parser that reports success without storing a value is
    // caught.
    int32_t v = 77;
    EXPECT_EQ(c.ok ? 0 : -1, httpsrv_parse_int32(c.text, &v));
    if (c.ok) {
      EXPECT_EQ(c.value, v);
    }
  }
  int32_t v = 30;
  // Absence counts as success, so a caller puts its default into v before the call. The -1 is for
  // a field that is there but is not a number, such as 5x.
  EXPECT_EQ(0, httpsrv_parse_int32_query_field("x=1", "timeout", &v));
  EXPECT_EQ(30, v) << "a missing field keeps the default";
  EXPECT_EQ(-1, httpsrv_parse_int32_query_field("timeout=5x", "timeout", &v));
}

// ---- Basic check ----

httpsrv_cred_t cred_of(const std::string &user, const std::string &pass) {
  // string::copy writes no terminator, so the zeroed struct supplies it. Both strings must be
  // shorter than the arrays in the struct, because copy is given the length of the source.
  httpsrv_cred_t c{};
  c.set = 1;
  c.user_len = (int)user.size();
  c.pass_len = (int)pass.size();
  user.copy(c.user, user.size());
  pass.copy(c.pass, pass.size());
  return c;
}

TEST(Auth, BasicHeader) {
  const httpsrv_cred_t cred = cred_of("admin", "Zq8-secret-Pw-77");
  const httpsrv_cred_t colon = cred_of("u", "pa:ss");
  struct Case {
    const char *name;
    std::string header;
    const httpsrv_cred_t *cred;
    bool ok;
  };
  const std::string good = b64("admin:Zq8-secret-Pw-77");
  // The scheme ignores case and may be followed by several blanks or tabs, but at least one is
  // needed. User and password split at the first colon, which is why "u:pa:ss" yields the password
  // "pa:ss". The base64 is read strictly: "QR==" would decode to the same byte as "QQ==", but R is
  // 17, binary 010001, and its low four bits belong to no byte, so it is refused.
  const std::vector<Case> table = {
      {"good", "Basic " + good, &cred, true},
      {"scheme in any case, several blanks", "bAsIc  \t" + good, &cred, true},
      {"password with a colon", "Basic " + b64("u:pa:ss"), &colon, true},
      {"wrong user", "Basic " + b64("admim:Zq8-secret-Pw-77"), &cred, false},
      {"wrong password", "Basic " + b64("admin:Zq8-secret-Pw-78"), &cred, false},
      {"password prefix", "Basic " + b64("admin:Zq8-secret"), &cred, false},
      {"no colon", "Basic " + b64("adminZq8-secret-Pw-77"), &cred, false},
      {"bad base64", "Basic !!!", &cred, false},
      {"missing padding", "Basic " + good.substr(0, good.size() - 1), &cred, false},
      {"padding inside", "Basic QQ==QUFB", &cred, false},
      {"unused bits set", "Basic QR==", &cred, false},
      {"Bearer", "Bearer " + good, &cred, false},
      {"no blank", "Basic" + good, &cred, false},
      {"empty", "", &cred, false},
      {"scheme only", "Basic ", &cred, false},
      {"600 decoded bytes", "Basic " + b64("admin:" + std::string(594, 'x')), &cred, false},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ok ? 0 : -1, httpsrv_basic_check(c.header.c_str(), c.cred));
  }
  EXPECT_EQ(-1, httpsrv_basic_check(nullptr, &cred));
  // An empty user and password would equal this zeroed struct field by field, so the refusal has
  // to come from set being 0.
  httpsrv_cred_t none{};
  EXPECT_EQ(-1, httpsrv_basic_check(("Basic " + b64(":")).c_str(), &none)) << "no credentials: always refused";
}

// Gives each test a directory of its own and removes it with its content afterwards. The file
// tests for credentials and for start-up both use it under their own alias, which keeps their
// suite names apart.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/qvch_front_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of t. dir_ is
    // assigned after the assertion and therefore names a directory that was really made.
    ASSERT_NE(nullptr, mkdtemp(t.data()));
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string &name, const std::string &text, mode_t mode) {
    std::string p = dir_ + "/" + name;
    { std::ofstream(p, std::ios::binary) << text; }
    // The mode is set once the text is written and the stream closed. That gives the exact bits
    // whatever the umask is, and a 0400 file could not be opened for writing by an ordinary user
    // if the mode came first.
    chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

using AuthFile = TempDir;

TEST_F(AuthFile, OwnerOnlyOneLine) {
  struct Case {
    const char *name;
    std::string text;
    mode_t mode;
    const char *refusal;  // null: accepted
  };
  // Any permission for group or others is enough for refusal, and the message gives the mode
  // found. The CR LF row expects the password "pw", so the carriage return has to be dropped along
  // with the newline.
  const std::vector<Case> table = {
      {"0600", "admin:pw\n", 0600, nullptr},
      {"0400, CR LF", "admin:pw\r\n", 0400, nullptr},
      {"0644", "admin:pw\n", 0644, "mode 0644, must not be readable by group or others"},
      {"0640", "admin:pw\n", 0640, "mode 0640"},
      {"empty user", ":pw\n", 0600, "must hold one line"},
      {"empty password", "admin:\n", 0600, "must hold one line"},
      {"no colon", "adminpw\n", 0600, "must hold one line"},
      {"two lines", "admin:pw\nx:y\n", 0600, "must hold one line"},
      {"2 KiB", "admin:" + std::string(2048, 'p'), 0600, "larger than 1 KiB"},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.name);
    std::string p = write("auth", c.text, c.mode);
    // Left uninitialised on purpose of the check below: a refused load must itself put set to 0,
    // or a caller could go on with leftovers.
    httpsrv_cred_t cred;
    char err[256] = "";
    int ret = httpsrv_authfile_load(p.c_str(), &cred, err, sizeof err);
    if (c.refusal) {
      EXPECT_EQ(-1, ret);
      // The message has to begin with the path, hence position 0 and not just a match somewhere.
      EXPECT_EQ(0u, std::string(err).find(p + ": ")) << err;
      EXPECT_NE(std::string::npos, std::string(err).find(c.refusal)) << err;
      EXPECT_EQ(0, cred.set);
    } else {
      ASSERT_EQ(0, ret) << err;
      EXPECT_STREQ("admin", cred.user);
      EXPECT_STREQ("pw", cred.pass);
      // Beyond holding the right text, the loaded struct has to work as credentials in the Basic
      // check.
      EXPECT_EQ(0, httpsrv_basic_check(("Basic " + b64("admin:pw")).c_str(), &cred));
    }
    // The next row writes the same name again, and an ordinary user could not reopen the 0400 file
    // left by an earlier row.
    fs::remove(p);
  }
  // Not a regular file, missing, a link, another owner.
  httpsrv_cred_t cred;
  char err[256];
  EXPECT_EQ(-1, httpsrv_authfile_load(dir_.c_str(), &cred, err, sizeof err));
  EXPECT_NE(std::string::npos, std::string(err).find("not a regular file")) << err;
  EXPECT_EQ(-1, httpsrv_authfile_load((dir_ + "/missing").c_str(), &cred, err, sizeof err));
  // This file would be accepted under its own name, so the refusal below can come from nothing but
  // the link.
  std::string real = write("real", "admin:pw\n", 0600);
  ASSERT_EQ(0, symlink(real.c_str(), (dir_ + "/link").c_str()));
  EXPECT_EQ(-1, httpsrv_authfile_load((dir_ + "/link").c_str(), &cred, err, sizeof err));
  // Giving a file to another user needs root, so this part is skipped for an ordinary user.
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(real.c_str(), 65534, 65534));
    EXPECT_EQ(-1, httpsrv_authfile_load(real.c_str(), &cred, err, sizeof err));
    EXPECT_NE(std::string::npos, std::string(err).find("owned by uid 65534")) << err;
  }
}

// ---- Host check, JSON, log redaction ----

TEST(Checks, HostHeader) {
  const int P = 16880;
  struct Case {
    std::string host;
    int allow_remote;
    bool ok;
  };
  const std::vector<Case> table = {
      {"127.0.0.1:16880", 0, true},   {"localhost:16880", 0, true},  {"LOCALHOST", 0, true},
      {"127.0.0.1", 0, true},         {"127.0.0.1:16881", 0, false}, {"evil.example:16880", 0, false},
      {"127.0.0.2:16880", 0, false},  {"127.0.0.2:16880", 1, true},  {"evil.example:16880", 1, false},
      {"127.0.0.1:", 0, false},       {"127.0.0.1:x", 0, false},     {"", 0, false},
      {"[::1]:16880", 0, false},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.ok ? 0 : -1, httpsrv_host_ok(c.host.c_str(), "127.0.0.1", P, c.allow_remote));
  }
  EXPECT_EQ(0, httpsrv_host_ok("127.0.0.9:1", "127.0.0.9", 1, 0)) << "the listen address itself";
}

TEST(Checks, JsonEscapedAndBounded) {
  char out[QVCH_JSON_MAX];
  // The literal is split after \x01 because a hex escape takes every hex digit that follows; with
  // the "e" attached it would be read as the single character 0x1e.
  const std::string text = std::string("a\"b\\c\nd") + '\x01' + "e";
  // Each member is given as a type, a name and a value, and HSJ_END closes the list.
  int n = httpsrv_reply_json_fmt(out, HSJ_INT, "result", -5, HSJ_STR, "msg", text.c_str(), HSJ_END);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(R"({"result":-5,"msg":"a\"b\\c\u000ad\u0001e"})", out);
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(text, j["msg"].get<std::string>());
  EXPECT_EQ(-5, j["result"].get<int>());

  // 1015 letters and the 8 characters around them make 1023, the longest reply. One letter more
  // must give -1 and not a shortened text, which would be broken JSON.
  const std::string fits(1023 - 8, 'x'), over(1024, 'x');  // {"m":""} is 8
  EXPECT_EQ(1023, httpsrv_reply_json_fmt(out, HSJ_STR, "m", fits.c_str(), HSJ_END)) << "1023 characters fit";
  EXPECT_EQ(-1, httpsrv_reply_json_fmt(out, HSJ_STR, "m", (fits + "x").c_str(), HSJ_END));
  EXPECT_EQ(-1, httpsrv_reply_json_fmt(out, HSJ_STR, "m", over.c_str(), HSJ_END));
}

TEST(Checks, TokenRedactedInTheLogLine) {
  char out[256];
  // The value is replaced up to the next ampersand and the fields around it stay readable. The
  // name is compared decoded, so access%5Ftoken is caught too though it is printed as it came, and
  // it is compared whole, so xaccess_token keeps its value.
  httpsrv_redact_uri("/qvc/connect/add?remote_peerid=nas&access_token=tok-1&aesmode=2", out, sizeof out);
  EXPECT_STREQ("/qvc/connect/add?remote_peerid=nas&access_token=***&aesmode=2", out);
  httpsrv_redact_uri("/x?access%5Ftoken=tok-1", out, sizeof out);
  EXPECT_STREQ("/x?access%5Ftoken=***", out);
  httpsrv_redact_uri("/x?xaccess_token=keep", out, sizeof out);
  EXPECT_STREQ("/x?xaccess_token=keep", out);
}

// ---- whole requests through the receive step ----

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_api::reset();
    cred_ = cred_of("admin", "Zq8-secret-Pw-77");
    httpsrv_configure("127.0.0.1", 16880, 0, &cred_);
  }
  // Takes the credentials away again before the fixture, and cred_ with it, is destroyed.
  void TearDown() override { httpsrv_configure("127.0.0.1", 16880, 0, nullptr); }

  // The reply to one request given whole.
  std::string ask(const std::string &req) {
    // Each request gets a new connection, because one connection answers a single time. The reply
    // is cut by the returned count, so httpsrv_feed must not return a negative number here.
    httpsrv_conn_t *c = httpsrv_conn_new("test");
    char out[4096];
    int n = httpsrv_feed(c, req.data(), (int)req.size(), out, sizeof out);
    httpsrv_conn_del(c);
    return std::string(out, (size_t)n);
  }
  // The Host line matches the address and port set in SetUp, so the Host check passes. Extra
  // headers must be whole lines ending in CR LF, since the last CR LF added here closes the head.
  static std::string get(const std::string &uri, const std::string &headers = "") {
    return "GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1:16880\r\n" + headers + "\r\n";
  }
  std::string auth() const { return "Authorization: Basic " + b64("admin:Zq8-secret-Pw-77") + "\r\n"; }

  httpsrv_cred_t cred_{};
};

// Status line and body of a reply; checks the common headers.
struct Reply {
  // Stays 0 if no status line can be read, which no expected status equals.
  int status = 0;
  std::string body;
  std::string head;
};

Reply parse_reply(const std::string &r) {
  Reply out;
  size_t end = r.find("\r\n\r\n");
  EXPECT_NE(std::string::npos, end) << r;
  // EXPECT does not stop the function, and npos + 4 would wrap around to 3 and cut a meaningless
  // body.
  if (end == std::string::npos) return out;
  // Keeps the CR LF of the last header line, so that a search for a line with CR LF on both sides
  // also finds the last one.
  out.head = r.substr(0, end + 2);
  out.body = r.substr(end + 4);
  sscanf(r.c_str(), "HTTP/1.1 %d", &out.status);
  EXPECT_NE(std::string::npos, out.head.find("\r\nServer: qvch.httpsrv/2.0.1\r\n"));
  EXPECT_NE(std::string::npos, out.head.find("\r\nConnection: close\r\n"));
  EXPECT_NE(std::string::npos, out.head.find("\r\nContent-Length: " + std::to_string(out.body.size()) + "\r\n"));
  if (!out.body.empty()) {
    EXPECT_TRUE(nlohmann::json::accept(out.body)) << out.body;
  }
  return out;
}

TEST_F(Feed, RepliesOfTheTable) {
  // status is the HTTP status, while errors in the fields come back as 200 with a negative result
  // in the body. Both have to be checked, as 200 alone does not mean success.
  struct Case {
    std::string req;
    int status;
    const char *body;  // null: bare
  };
  const std::string a = auth();
  // Together with Host this makes 34 header lines, more than the server takes.
  const std::string many = [] {
    std::string h;
    for (int i = 0; i < 33; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
    return h;
  }();
  // Several rows fix the order of the checks. A DELETE with an Origin gets 405, so the method
  // comes before the origin. A missing remote_peerid is reported without credentials, and 401
  // appears once it is given; net=3, in contrast, is called invalid only after the access check. A
  // path of 127 characters that is unknown gets a bare 404, while one of 128, or an empty one,
  // gets 200 with a 404 in the body.
  const std::vector<Case> table = {
      {get("/qvp/version"), 200, R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})"},
      {get("/qvp/version?x=1"), 200, R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})"},
      {"POST /qvp/version HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 200,
       R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})"},
      {"GET /qvp/version HTTP/1.0\r\n\r\n", 200, R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})"},
      {"DELETE /qvp/version HTTP/1.1\r\n\r\n", 405, nullptr},
      {"PUT /qvp/version HTTP/1.1\r\n\r\n", 405, nullptr},
      {"GARBAGE /qvp/version HTTP/1.1\r\n\r\n", 405, nullptr},
      {"get /qvp/version HTTP/1.1\r\n\r\n", 405, nullptr},
      {get("/" + std::string(126, 'a') + "?x"), 404, nullptr},
      {get("/" + std::string(127, 'a') + "?x"), 200, R"({"result":404,"msg":"Not Found"})"},
      {get("?x"), 200, R"({"result":404,"msg":"Not Found"})"},
      {get("/nope"), 404, nullptr},
      {get("/qvp/version/"), 404, nullptr},
      {get("/qvp/sipstate"), 200, R"({"result":0,"state":1,"msg":"QVCS_CONNECTED"})"},
      {get("/qvp/peerinfo"), 200, R"({"result":-2013,"msg":"remote_peerid miss"})"},
      {get("/qvc/mapping/add"), 200, R"({"result":-2013,"msg":"remote_peerid miss"})"},
      {get("/qvc/mapping/add?remote_peerid=nas"), 401, nullptr},
      {get("/qvc/mapping/add?remote_peerid=nas",
           "Authorization: Basic " + b64("admin:wrong") + "\r\n"), 401, nullptr},
      {get("/qvc/mapping/add?remote_peerid=nas", "Authorization: Basic !!!\r\n"), 401, nullptr},
      {get("/qvc/mapping/add?remote_peerid=nas", a), 200, R"({"result":-2013,"msg":"dst_addr miss"})"},
      {get("/qvc/mapping/add?remote_peerid=nas&dst_addr=127.0.0.1%3A5000&listen_port=-1", a), 200,
       R"({"result":-2013,"msg":"qvc_add_service_mapping failed"})"},
      {get("/qvc/mapping/add?remote_peerid=nas&dst_addr=127.0.0.1%3A5000&listen_port=x", a), 200,
       R"({"result":-2013,"msg":"listen_port invalid"})"},
      {get("/qvc/mapping/add?remote_peerid=nas&dst_addr=127.0.0.1%3A5000", a), 200,
       R"({"result":0,"listen_port":40000})"},
      {get("/qvc/mapping/del?remote_peerid=nas"), 200, R"({"result":-2013,"msg":"listen_port miss"})"},
      {get("/qvc/mapping/del?remote_peerid=nas&listen_port=0"), 200, R"({"result":-2013,"msg":"listen_port miss"})"},
      {get("/qvc/mapping/del?remote_peerid=nas&listen_port=5x"), 200, R"({"result":-2013,"msg":"listen_port miss"})"},
      {get("/qvc/netchanged?net=3", a), 200, R"({"result":-2013,"msg":"net invalid"})"},
      {get("/qvc/netchanged?net=3"), 401, nullptr},
      {get("/qvc/netchanged?net=2", a), 200, R"({"result":0,"msg":"done"})"},
      {get("/qvc/tunnel/operate?tunnel=2&action=stop", a), 200, R"({"result":-2013,"msg":"failed"})"},
      {get("/qvc/tunnel/operate?tunnel=4&action=pause"), 200, R"({"result":-2013,"msg":"tunnel miss"})"},
      {get("/qvc/tunnel/operate?tunnel=x&action=pause"), 200, R"({"result":-2013,"msg":"tunnel miss"})"},
      {get("/qvc/tunnel/operate?tunnel=1"), 200, R"({"result":-2013,"msg":"action miss"})"},
      {get("/qvc/tunnel/operate?tunnel=1&action=pause"), 401, nullptr},
      {get("/qvc/connect/add?remote_peerid=nas&aesmode=2&aeskey=100", a), 200,
       R"({"result":-2013,"msg":"aeskey invalid"})"},
      {get("/qvc/connect/add?remote_peerid=nas&aesmode=3", a), 200, R"({"result":-2013,"msg":"aesmode invalid"})"},
      {get("/qvc/connect/add?remote_peerid=nas&timeout=5x", a), 200, R"({"result":-2013,"msg":"timeout invalid"})"},
      {get("/qvp/limit/speed?remote_peerid=nas&speed_kbps=10"), 401, nullptr},
      {get("/qvp/limit/speed?remote_peerid=nas&speed_kbps=1x", a), 200,
       R"({"result":-2013,"msg":"speed_kbps invalid"})"},
      {get("/qvp/peerinfo?remote_peerid=nas&remote_peerid=nas"), 400, nullptr},
      {get("/qvp/peerinfo?remote_peerid=n%G1"), 400, nullptr},
      {"GET /qvp/version HTTP/1.1\r\nHost: evil.example:16880\r\n\r\n", 403, nullptr},
      {"GET /qvp/version HTTP/1.1\r\nHost: 127.0.0.1:16881\r\n\r\n", 403, nullptr},
      {get("/qvp/version", "Origin: http://evil.example\r\n"), 403, nullptr},
      {get("/qvp/version", "Sec-Fetch-Site: cross-site\r\n"), 403, nullptr},
      {get("/qvp/version", "Sec-Fetch-Site: none\r\n"), 200, R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})"},
      {"DELETE /qvp/version HTTP/1.1\r\nOrigin: x\r\n\r\n", 405, nullptr},
      {get("/qvp/version", many), 431, nullptr},
      {"POST /qvp/version HTTP/1.1\r\nContent-Length: 2000\r\n\r\n", 413, nullptr},
      {"POST /qvp/version HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501, nullptr},
      {"GET /" + std::string(600, 'a') + " HTTP/1.1\r\n\r\n", 400, nullptr},
      {"GET\r\n\r\n", 400, nullptr},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.req.substr(0, 120));
    Reply r = parse_reply(ask(c.req));
    EXPECT_EQ(c.status, r.status);
    if (c.body)
      EXPECT_EQ(c.body, r.body);
    else
      EXPECT_EQ("", r.body);
    // Compares two truths, so the challenge header must be there on a 401 and must be missing on
    // any other status.
    EXPECT_EQ(c.status == 401, r.head.find("\r\nWWW-Authenticate: Basic realm=\"qvp2p\"\r\n") != std::string::npos);
  }
}

TEST_F(Feed, HandlersPassTheirFieldsToTheLibrary) {
  const std::string a = auth();
  ask(get("/qvc/connect/add?remote_peerid=nas&access_token=tok%2D1&timeout=2&aesmode=2&aeskey=256&aesiv=16", a));
  // A reference into the fake and not a copy, so it has to be read before the next connect request
  // changes it.
  const qvc_connect_params_t &p = fake_api::state().last_connect;
  EXPECT_EQ("tok-1", fake_api::state().last_token);
  EXPECT_EQ(5, p.timeout) << "below 5 becomes 5";
  EXPECT_EQ(2, p.aes_mode);
  EXPECT_EQ(256, p.aes_key_bits);
  EXPECT_EQ(16, p.iv_size);
  // The request names neither aad_size nor tag_size; 0 and 16 are what the handler fills in.
  EXPECT_EQ(0, p.aad_size);
  EXPECT_EQ(16, p.tag_size);
  // This is the callback of the lost-session policy, so a session opened over HTTP ends up in the
  // refresh or destroy choice tested above.
  EXPECT_EQ(qvch_disconn_cb, p.disconn_cb);

  // With aesmode 0 the key length is not judged: aeskey=100 goes through here, while the reply
  // table shows it refused with aesmode 2. The fake records an absent token as "(null)".
  ask(get("/qvc/connect/add?remote_peerid=nas&aesmode=0&aeskey=100", a));
  EXPECT_EQ(0, fake_api::state().last_connect.aes_mode);
  EXPECT_EQ("(null)", fake_api::state().last_token);

  fake_api::reset();
  ask(get("/qvc/mapping/add?remote_peerid=nas&dst_addr=192.168.1.2%3A5000&listen_port=7000", a));
  // A dst_addr without a port still reaches the library and is recorded as -:0, with listen port 0
  // because none was given.
  ask(get("/qvc/mapping/add?remote_peerid=nas&dst_addr=192.168.1.2", a));
  ask(get("/qvc/mapping/del?listen_port=7000&remote_peerid=nas", a));
  ask(get("/qvp/limit/speed?remote_peerid=nas&speed_kbps=100", a));
  ask(get("/qvc/tunnel/operate?tunnel=0&action=resume", a));
  ask(get("/qvc/tunnel/operate?tunnel=1&action=pause&remote_peerid=nas", a));
  ask(get("/qvc/refresh?remote_peerid=nas", a));
  ask(get("/qvc/connect/del?remote_peerid=nas", a));
  ask(get("/qvc/connect/del?remote_peerid=nas"));  // refused: destroys nothing
  const Calls want = {"qvc_add_service_mapping 7000 192.168.1.2:5000 nas",
                      "qvc_add_service_mapping 0 -:0 nas",
                      "qvc_del_service_mapping 7000 nas",
                      "qvp_set_speed_limit 100 nas",
                      "qvp_resume_tunnel 0",
                      "qvp_pause_tunnel 1 nas",
                      "qvc_refresh nas",
                      "qvp_destroy nas"};
  EXPECT_EQ(want, fake_api::state().calls);
}

// A listen port above 65535 is refused by the handler with "listen_port
// miss" and never reaches the library; 65535 and below do.
TEST_F(Feed, ListenPortAboveTheTcpRangeIsRefusedBeforeTheLibrary) {
  const std::string a = auth();
  struct Row {
    // The kind of request, a colon and the listen port, as in "del:65536".
    const char *query;
    const char *body;
    const char *call;  // what the library saw, null: nothing
  };
  // All other fields are valid and the credentials are sent, so the port alone decides each row.
  const std::string add = "/qvc/mapping/add?remote_peerid=nas&dst_addr=127.0.0.1%3A5000&listen_port=";
  const std::string del = "/qvc/mapping/del?remote_peerid=nas&listen_port=";
  // 2147483648 does not even fit 32 bits and still gets the same answer as 65536. Port 0 is valid
  // for add, where the library then chooses the port and the reply carries it.
  const Row rows[] = {
      {"del:70000", R"({"result":-2013,"msg":"listen_port miss"})", nullptr},
      {"del:65536", R"({"result":-2013,"msg":"listen_port miss"})", nullptr},
      {"del:2147483647", R"({"result":-2013,"msg":"listen_port miss"})", nullptr},
      {"del:2147483648", R"({"result":-2013,"msg":"listen_port miss"})", nullptr},
      {"del:-5", R"({"result":-2013,"msg":"listen_port miss"})", nullptr},
      {"del:65535", R"({"result":0,"msg":"succ"})", "qvc_del_service_mapping 65535 nas"},
      {"del:1", R"({"result":0,"msg":"succ"})", "qvc_del_service_mapping 1 nas"},
      {"add:70000", R"({"result":-2013,"msg":"listen_port miss"})", nullptr},
      {"add:65536", R"({"result":-2013,"msg":"listen_port miss"})", nullptr},
      {"add:2147483647", R"({"result":-2013,"msg":"listen_port miss"})", nullptr},
      {"add:65535", R"({"result":0,"listen_port":65535})", "qvc_add_service_mapping 65535 127.0.0.1:5000 nas"},
      {"add:0", R"({"result":0,"listen_port":40000})", "qvc_add_service_mapping 0 127.0.0.1:5000 nas"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.query);
    const std::string q = r.query;
    // For "del:65536" the first three letters pick the path and the text from position 4, past the
    // colon, is added as the port.
    const std::string path = (q.substr(0, 3) == "add" ? add : del) + q.substr(4);
    fake_api::reset();
    Reply got = parse_reply(ask(get(path, a)));
    EXPECT_EQ(200, got.status);
    EXPECT_EQ(r.body, got.body);
    const Calls want = r.call ? Calls{r.call} : Calls{};
    EXPECT_EQ(want, fake_api::state().calls);
  }
}

TEST_F(Feed, OneByteAtATimeAnsweredOnceThenNothing) {
  // Two full requests back to back, as a client would send them without waiting for the first
  // reply.
  const std::string req = get("/qvp/version") + get("/qvp/sipstate");
  httpsrv_conn_t *c = httpsrv_conn_new("test");
  std::string replies;
  for (char ch : req) {
    char out[4096];
    int n = httpsrv_feed(c, &ch, 1, out, sizeof out);
    replies.append(out, (size_t)n);
  }
  httpsrv_conn_del(c);
  // If the second request were answered too, its reply would land in the body, and the
  // Content-Length check in parse_reply would fail along with the comparison below.
  Reply r = parse_reply(replies);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})", r.body) << "the second request gets nothing";
}

TEST_F(Feed, NoInputAfterAnError) {
  httpsrv_conn_t *c = httpsrv_conn_new("test");
  char out[4096];
  std::string bad = "BAD\r\n\r\n";
  EXPECT_GT(httpsrv_feed(c, bad.data(), (int)bad.size(), out, sizeof out), 0);
  // The first call answered the bad request line; from then on the connection swallows input and
  // returns 0, even for a text that earned a reply before.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, httpsrv_feed(c, bad.data(), (int)bad.size(), out, sizeof out));
  httpsrv_conn_del(c);
}

TEST_F(Feed, WithoutCredentialsEveryAccessCheckFails) {
  // Replaces the configuration made by SetUp. The request still carries the header that was right
  // until now, so the 401 shows that having no credentials closes access and does not open it.
  httpsrv_configure("127.0.0.1", 16880, 0, nullptr);
  Reply r = parse_reply(ask(get("/qvc/connect/add?remote_peerid=nas", auth())));
  EXPECT_EQ(401, r.status);
  EXPECT_TRUE(fake_api::state().calls.empty());
}

// ---- start-up checks ----

using StartChecks = TempDir;

TEST_F(StartChecks, ListenCertKeyAndLogPath) {
  char err[256];
  EXPECT_EQ(0, qvch_check_listen("127.0.0.1", 0, err, sizeof err));
  // The whole 127 range counts as loopback, not just 127.0.0.1.
  EXPECT_EQ(0, qvch_check_listen("127.1.2.3", 0, err, sizeof err));
  EXPECT_EQ(-1, qvch_check_listen("0.0.0.0", 0, err, sizeof err));
  EXPECT_STREQ("[local] listen 0.0.0.0: not a loopback address (set [local] allow_remote = 1 to allow it)", err);
  EXPECT_EQ(0, qvch_check_listen("0.0.0.0", 1, err, sizeof err));
  // Passed with allow_remote 1, so the refusal is about the form: a host name, three numbers, an
  // IPv6 address and an empty text are not dotted IPv4 addresses.
  for (const char *bad : {"localhost", "1.2.3", "::1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(-1, qvch_check_listen(bad, 1, err, sizeof err));
  }

  // A readable regular file, so it is the content that gets refused.
  std::string garbage = write("garbage.pem", "not a key\n", 0644);
  EXPECT_EQ(-1, qvch_check_cert("[sip] cert", garbage.c_str(), err, sizeof err));
  EXPECT_EQ(-1, qvch_check_pubkey("[sip] pubkey", garbage.c_str(), err, sizeof err));
  // err holds the message of the latest call, the one for the public key; it must begin with the
  // setting and the path.
  EXPECT_EQ(0u, std::string(err).find("[sip] pubkey " + garbage + ": ")) << err;
  EXPECT_EQ(-1, qvch_check_cert("[sip] cert", (dir_ + "/none.pem").c_str(), err, sizeof err));
  EXPECT_EQ(-1, qvch_check_cert("[sip] cert", dir_.c_str(), err, sizeof err));

  // A log that does not exist yet is fine, as is a regular file. A link, a directory and a device
  // are refused, the link even though it points to the file just accepted.
  EXPECT_EQ(0, qvch_check_log_path((dir_ + "/new.log").c_str(), err, sizeof err));
  std::string log = write("d.log", "", 0600);
  EXPECT_EQ(0, qvch_check_log_path(log.c_str(), err, sizeof err));
  ASSERT_EQ(0, symlink(log.c_str(), (dir_ + "/link.log").c_str()));
  EXPECT_EQ(-1, qvch_check_log_path((dir_ + "/link.log").c_str(), err, sizeof err));
  EXPECT_EQ(-1, qvch_check_log_path(dir_.c_str(), err, sizeof err));
  EXPECT_EQ(-1, qvch_check_log_path("/dev/null", err, sizeof err));

  // A relative path is joined to the directory and an absolute one comes back unchanged. In both
  // cases the caller owns the result and must free it.
  char *r = qvch_resolve_path("/etc/qv", "a/b.pem");
  EXPECT_STREQ("/etc/qv/a/b.pem", r);
  free(r);
  r = qvch_resolve_path("/etc/qv", "/abs.pem");
  EXPECT_STREQ("/abs.pem", r);
  free(r);
}

}  // namespace
