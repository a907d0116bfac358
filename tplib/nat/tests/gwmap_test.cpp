// Gateway port mapping, unit level: the default gateway from route tables
// (through the route-file seam), the NAT-PMP request bytes and answer
// checks, and NAT-PMP requests against a fake gateway on loopback in the
// test's own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nat_internal.h"
#include "nat_test_env.h"
#include "tp_gwmap.h"

namespace {

// Checks the port-mapping code in layers: route-table lookup, then the exact bytes and texts sent,
// then the parsing of answers, and last a full NAT-PMP exchange over loopback. Most tests walk a
// table of rows under SCOPED_TRACE, so a failure names its row. The route path is shared by the
// whole process, so a test that sets it also resets it. The exchange tests start a request with
// natpmp_add and then turn tp_update themselves, since the result arrives through a callback
// during those passes. googletest takes ownership of the environment registered here.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test::lib_env("gwmap_test"));

// Column titles in the layout of the Linux route table. Used alone it makes a table without any
// route, which NoGatewayNoCallback relies on.
const char *k_head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultGateway, RouteTables) {
  struct row {
    const char *what;
    std::string table;  // null-file row: "-"
    int result;
    const char *bytes;  // expected gateway bytes in network order
  } rows[] = {
      {"one default", std::string(k_head) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", 0,
       "\xc0\xa8\x01\x01"},
      {"no default", std::string(k_head) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", -1, nullptr},
      {"default without RTF_GATEWAY",
       std::string(k_head) + "eth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", -1, nullptr},
      {"lowest metric wins",
       std::string(k_head) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" +
           "eth1\t00000000\tFE02000A\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       0, "\x0a\x00\x02\xfe"},
      {"first among equals",
       std::string(k_head) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t7\t00000000\t0\t0\t0\n" +
           "eth1\t00000000\tFE02000A\t0003\t0\t0\t7\t00000000\t0\t0\t0\n",
       0, "\xc0\xa8\x01\x01"},
      {"truncated and non-hex lines skipped",
       std::string(k_head) + "eth0\t00000000\t0101A8\n" + "eth0\t00000000\tZZ01A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\tx\t00000000\t0\t0\t0\n" +
           "eth2\t00000000\t0A01A8C0\t0003\t0\t0\t9\t00000000\t0\t0\t0\n",
       0, "\xc0\xa8\x01\x0a"},
      {"missing file", "-", -1, nullptr},
  };
  std::string path = "/tmp/gwmap_route_" + std::to_string(getpid());
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    // Removes the table of the row before, so that the "-" row really meets a missing file.
    unlink(path.c_str());
    // The stream is a temporary that closes at the end of this statement, so the table is on disk
    // before the lookup reads it.
    if (r.table != "-") std::ofstream(path) << r.table;
    gw_set_route_path(path.c_str());
    uint32_t ip = 0;
    EXPECT_EQ(yk_dev_get_default_gateway(&ip), r.result);
    if (r.bytes) {
      // Compared as bytes in memory because the result is in network order; comparing it with an
      // integer would depend on the host's byte order.
      EXPECT_EQ(memcmp(&ip, r.bytes, 4), 0);
    }
  }
  unlink(path.c_str());
  // The path outlives this test, so it must not be left pointing at the file just deleted.
  gw_set_route_path(nullptr);
}

TEST(NatPmpRequest, Bytes) {
  uint8_t out[12];
  // Arguments are protocol, internal port, external port and lifetime. Ports and lifetime go out
  // big-endian: 40001 is 0x9c41 and 60 seconds is 0x0000003c. The two zero bytes after the opcode
  // are reserved.
  ASSERT_EQ(natpmp_build_request(out, 2, 40001, 40001, 60), 12);
  const uint8_t want[12] = {0x00, 0x02, 0x00, 0x00, 0x9c, 0x41, 0x9c, 0x41, 0x00, 0x00, 0x00, 0x3c};
  EXPECT_EQ(memcmp(out, want, 12), 0);
}

// Builds a NAT-PMP mapping answer in wire order: version, opcode, result code, four bytes of
// gateway uptime, internal port, external port, lifetime. The uptime is fixed because no test
// looks at it. Multi-byte values are split high byte first, so external port 40099 becomes 9c a3
// at offsets 10 and 11.
std::vector<uint8_t> answer(uint8_t ver, uint8_t op, uint16_t code, uint16_t iport, uint16_t eport, uint32_t life,
                            size_t len = 16) {
  std::vector<uint8_t> a = {ver,
                            op,
                            static_cast<uint8_t>(code >> 8),
                            static_cast<uint8_t>(code),
                            0,
                            0,
                            0x10,
                            0x20,
                            static_cast<uint8_t>(iport >> 8),
                            static_cast<uint8_t>(iport),
                            static_cast<uint8_t>(eport >> 8),
                            static_cast<uint8_t>(eport),
                            static_cast<uint8_t>(life >> 24),
                            static_cast<uint8_t>(life >> 16),
                            static_cast<uint8_t>(life >> 8),
                            static_cast<uint8_t>(life)};
  // A len below 16 cuts the tail off, which is how the rows get short datagrams with an otherwise
  // correct start.
  a.resize(len);
  return a;
}

// Each row has a defect that must be caught at its own stage. The version row also has a wrong
// opcode, code and port, yet gives 1, so version comes first. The expected opcode is 128 plus the
// protocol, 130 for TCP. A refusal needs just 8 bytes, because its code is returned before the
// 16-byte length of a success is required. Result -1 means keep waiting, unlike 5, which ends the
// request.
TEST(NatPmpAnswer, ChecksInOrder) {
  struct row {
    const char *what;
    std::vector<uint8_t> data;
    int result;
  } rows[] = {
      {"4 bytes: ignored", answer(0, 130, 0, 40001, 40001, 60, 4), -1},
      {"version 1 before anything else", answer(1, 1, 3, 1, 1, 1, 8), 1},
      {"opcode 128 for a TCP request", answer(0, 128, 0, 40001, 40001, 60), 5},
      {"opcode of UDP for a TCP request", answer(0, 129, 0, 40001, 40001, 60), 5},
      {"result code 2 in 8 bytes", answer(0, 130, 2, 0, 0, 0, 8), 2},
      {"success of 12 bytes", answer(0, 130, 0, 40001, 40001, 60, 12), 5},
      {"another internal port", answer(0, 130, 0, 40002, 40002, 60), 5},
      {"success", answer(0, 130, 0, 40001, 40099, 3600), 0},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    uint16_t eport = 0;
    uint32_t life = 0;
    EXPECT_EQ(natpmp_check_answer(r.data.data(), static_cast<int>(r.data.size()), 2, 40001, &eport, &life), r.result);
    // The outputs are checked on success alone. 40099 differs from the requested 40001, so a
    // parser returning the internal port would fail here.
    if (r.result == 0) {
      EXPECT_EQ(eport, 40099);
      EXPECT_EQ(life, 3600u);
    }
  }
}

TEST(UpnpTexts, MSearchGetAndPost) {
  EXPECT_EQ(qvssdp_msearch_text(),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n");
  EXPECT_EQ(qvupnp_get_request("/rootDesc.xml", "192.168.1.1", 5000),
            "GET /rootDesc.xml HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nConnection: Close\r\n"
            "User-Agent: qvupnp/1.0.1, UPnP/1.1\r\n\r\n");
  const char *svc = "urn:schemas-upnp-org:service:WANIPConnection:2";
  // Protocol 1 must be written as UDP and 2 as TCP; everything else in the request stays the same.
  for (int proto : {1, 2}) {
    std::string post = qvupnp_add_request("/ctl/IPConn", "192.168.1.1", 5000, svc, 40010, proto, 40003, "192.168.1.2");
    size_t hend = post.find("\r\n\r\n");
    ASSERT_NE(hend, std::string::npos);
    // The head keeps the CR LF of its last header but not the blank line, hence +2 for its end and
    // +4 for the start of the body. The expected Content-Length is then taken from the real body
    // size.
    std::string head = post.substr(0, hend + 2), body = post.substr(hend + 4);
    EXPECT_EQ(head, "POST /ctl/IPConn HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nConnection: Close\r\nContent-Length: " +
                        std::to_string(body.size()) +
                        "\r\nContent-Type: text/xml\r\nSOAPAction: \"" + svc +
                        "#AddPortMapping\"\r\nUser-Agent: qvupnp/1.0.1, UPnP/1.1\r\n");
    // The service type appears both in the SOAPAction header and as the namespace of the action
    // element, and the two must agree.
    EXPECT_NE(body.find(std::string("<u:AddPortMapping xmlns:u=\"") + svc + "\">"), std::string::npos);
    // Searched for as one unbroken string, so the test fixes the order of the arguments and allows
    // no blanks between them. The external port 40010 and internal port 40003 differ to reveal a
    // swap.
    std::string order = "<NewRemoteHost></NewRemoteHost><NewExternalPort>40010</NewExternalPort><NewProtocol>" +
                        std::string(proto == 1 ? "UDP" : "TCP") +
                        "</NewProtocol><NewInternalPort>40003</NewInternalPort><NewInternalClient>192.168.1.2"
                        "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>qvupnpmp"
                        "</NewPortMappingDescription><NewLeaseDuration>60</NewLeaseDuration>";
    EXPECT_NE(body.find(order), std::string::npos) << body;
  }
}

TEST(UpnpParse, SsdpAnswers) {
  uint32_t gw = htonl(0xC0A80101);  // 192.168.1.1
  struct row {
    std::string ans;
    int result;
    const char *loc;
  } rows[] = {
      {"HTTP/1.1 ", -1, nullptr},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", -1, nullptr},
      {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", -1, nullptr},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", 0,
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nlocation:http://192.168.1.1:5000/a\r\n\r\n", 0, "http://192.168.1.1:5000/a"},
      {"HTTP/1.1 200 OK\r\nLoCaTiOn:   http://192.168.1.1/d.xml\r\n\r\n", 0, "http://192.168.1.1/d.xml"},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.254:5000/rootDesc.xml\r\n\r\n", -1, nullptr},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:99999/rootDesc.xml\r\n\r\n", -1, nullptr},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/root Desc.xml\r\n\r\n", -1, nullptr},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://gw.example:5000/rootDesc.xml\r\n\r\n", -1, nullptr},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.ans);
    char loc[256] = {0};
    EXPECT_EQ(qvssdp_discover_parse(r.ans.data(), static_cast<int>(r.ans.size()), gw, loc, sizeof loc, nullptr),
              r.result);
    if (r.loc) {
      EXPECT_STREQ(loc, r.loc);
    }
  }
  char host[64], path[256];
  uint16_t port = 0;
  // A URL without a port falls back to 80, the HTTP default.
  ASSERT_EQ(qvupnp_split_location("http://192.168.1.1/d.xml", host, sizeof host, &port, path, sizeof path), 0);
  EXPECT_EQ(port, 80);
}

// An empty ctrl leaves the controlURL element out altogether instead of writing an empty one,
// which is what the "no control URL" row needs.
std::string service(const std::string &type, const std::string &ctrl) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId>" +
         (ctrl.empty() ? "" : "<controlURL>" + ctrl + "</controlURL>") + "</service>";
}

// Versions 1 and 2 of WANIPConnection and version 1 of WANPPPConnection are accepted, and the
// first match in the document wins even if its version is higher. From an absolute URL just the
// path is kept, so the request still goes to the gateway and not to the host named there. Result 4
// means no usable service and 5 a URL too long for the buffer.
TEST(UpnpParse, Descriptions) {
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  const std::string other = service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/ctl/L3F");
  struct row {
    const char *what;
    std::string desc;
    int result;
    const char *ctrl;
  } rows[] = {
      {"v1", other + service(ip1, "/ctl/IPConn"), 0, "/ctl/IPConn"},
      {"v2", other + service(ip2, "/ctl/IPConn2"), 0, "/ctl/IPConn2"},
      {"ppp", service(ppp, "/ctl/PPP"), 0, "/ctl/PPP"},
      {"document order", service(ip2, "/first") + service(ip1, "/second"), 0, "/first"},
      {"v3 only", service("urn:schemas-upnp-org:service:WANIPConnection:3", "/x"), 4, nullptr},
      {"blanks trimmed", service(ip1, "  /ctl/IPConn \n"), 0, "/ctl/IPConn"},
      {"absolute URL", service(ip1, "http://10.9.9.9:1234/ctl/abs"), 0, "/ctl/abs"},
      {"no control URL", service(ip1, ""), 4, nullptr},
      {"blank inside", service(ip1, "/ctl/IP Conn"), 4, nullptr},
      {"after 4200 bytes", std::string(4200, ' ') + service(ip1, "/late"), 0, "/late"},
      {"5000-character URL", service(ip1, "/" + std::string(4999, 'a')), 5, nullptr},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    char svc[128];
    // The parser is told 4096 while the vector has 16 more marked bytes behind it. The
    // 5000-character URL would run into them if its length were not checked.
    std::vector<char> ctrl(4096 + 16, '#');
    EXPECT_EQ(qvsoap_parse_control_url(r.desc.data(), static_cast<int>(r.desc.size()), svc, sizeof svc, ctrl.data(), 4096),
              r.result);
    if (r.ctrl) {
      EXPECT_STREQ(ctrl.data(), r.ctrl);
    }
    for (size_t i = 4096; i < ctrl.size(); ++i) EXPECT_EQ(ctrl[i], '#');  // nothing past the buffer
  }
}

TEST(UpnpParse, HttpAndSoapAnswers) {
  // Wraps the response reader, which returns 1 for a complete body, 0 when more data is needed and
  // -1 for a refusal. The body is copied on 1 only, so after other results the caller's string
  // still holds its earlier value.
  auto read = [](const std::string &resp, int closed, int *status, std::string *body) {
    std::vector<char> b(65536);
    int blen = 0;
    int r = gw_http_response(resp.data(), static_cast<int>(resp.size()), closed, status, b.data(), 65536, &blen);
    if (r == 1) body->assign(b.data(), static_cast<size_t>(blen));
    return r;
  };
  int st = 0;
  std::string body;
  // Chunked, with a chunk boundary inside "controlURL".
  std::string desc = service("urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn");
  // Five characters into the name, so the first chunk ends in "contr" and the second starts with
  // "olURL". A reader that left chunk framing in the body would break the tag.
  size_t cut = desc.find("controlURL") + 5;
  std::ostringstream chunked;
  // Chunk sizes are hexadecimal, and std::hex stays in force on the stream, so it covers the
  // second size too. The zero-size chunk ends the body.
  chunked << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" << std::hex << cut << "\r\n"
          << desc.substr(0, cut) << "\r\n" << (desc.size() - cut) << "\r\n" << desc.substr(cut) << "\r\n0\r\n\r\n";
  ASSERT_EQ(read(chunked.str(), 0, &st, &body), 1);
  EXPECT_EQ(body, desc);
  // Content-Length: incomplete until the body is there.
  std::string cl = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234";
  // Five of the ten announced bytes are present and the connection is open, so the answer is "not
  // yet" and not an error.
  EXPECT_EQ(read(cl, 0, &st, &body), 0);
  EXPECT_EQ(read(cl + "56789", 0, &st, &body), 1);
  // Larger than 64 KiB: refused.
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\n\r\n" + std::string(65537, 'x'), 1, &st, &body), -1);
  // Closed without data.
  EXPECT_EQ(read("", 1, &st, &body), -1);

  struct row {
    const char *what;
    int status;
    std::string body;
    int result, err;
  } rows[] = {
      {"200 with response", 200, "<u:AddPortMappingResponse xmlns:u=\"x\"/>", 0, 0},
      {"500 with 606", 500, "<s:Fault><detail><UPnPError><errorCode>606</errorCode></UPnPError></detail></s:Fault>", 5, 606},
      {"500 with 718", 500, "<s:Fault><detail><UPnPError><errorCode>718</errorCode></UPnPError></detail></s:Fault>", 5, 718},
      {"200 with a fault", 200, "<s:Fault></s:Fault>", 5, 0},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    // Starts at -1 although two rows expect 0, which proves that the error code is written even
    // when the answer carries none.
    int err = -1;
    // The status alone does not decide: a 200 whose body is a fault still gives 5, with error code
    // 0 because no errorCode element is there.
    EXPECT_EQ(qvsoap_add_result(r.status, r.body.data(), static_cast<int>(r.body.size()), &err), r.result);
    EXPECT_EQ(err, r.err);
  }
}

// A fake gateway on 127.0.0.1:5351 (the test's own namespace).
struct fake_gw {
  int fd = -1;
  // Binds the port NAT-PMP clients send to. It is a fixed port, so only one fake_gw can live at a
  // time in this namespace.
  fake_gw() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5351);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  }
  // Closing frees port 5351, which the next row's fake_gw binds again.
  ~fake_gw() { close(fd); }
  // The request, and where it came from.
  std::vector<uint8_t> take(sockaddr_in *from) {
    pollfd pf{fd, POLLIN, 0};
    // Waits at most two seconds and returns an empty vector on timeout, so a request that was
    // never sent fails the size check instead of hanging the test.
    if (poll(&pf, 1, 2000) != 1) return {};
    uint8_t buf[64];
    socklen_t fl = sizeof *from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &fl);
    return std::vector<uint8_t>(buf, buf + (n > 0 ? n : 0));
  }
};

// The -99 matches no expected result, so a missing callback cannot pass for an answer.
struct outcome {
  int calls = 0, result = -99;
  uint16_t eport = 0;
  int lifetime = 0;
};

// Copies the values out of info during the call and reaches the test's outcome through the user
// pointer given in the request.
void on_pmp(int, int result, void *u, natpmp_info_t *info) {
  auto *o = static_cast<outcome *>(u);
  ++o->calls;
  o->result = result;
  o->eport = info->eport;
  o->lifetime = info->lifetime;
}

using clk = std::chrono::steady_clock;

// Spins tp_update without sleeping until the callback has run or ms have passed, and returns the
// elapsed time. The caller must check o.calls to tell the two endings apart.
long long pump_until_called(outcome &o, int ms) {
  auto t0 = clk::now();
  while (!o.calls && clk::now() - t0 < std::chrono::milliseconds(ms)) tp_update(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

// Rows that end at the deadline expect result 3, because an ignored datagram must leave the
// request waiting as if nothing had come. The other rows finish as soon as their answer is read.
TEST(NatPmpRequestAgainstFake, AnswersAndDeadline) {
  struct row {
    const char *what;
    std::vector<uint8_t> reply;  // empty: no answer
    bool from_other_port;
    int result;
    bool at_deadline;
  } rows[] = {
      {"mapped to another port", answer(0, 130, 0, 40001, 41000, 60), false, 0, false},
      {"refused with code 2", answer(0, 130, 2, 40001, 0, 0), false, 2, false},
      {"version 1", answer(1, 130, 0, 40001, 40001, 60), false, 1, false},
      {"4 bytes ignored", answer(0, 130, 0, 40001, 40001, 60, 4), false, 3, true},
      {"from another port ignored", answer(0, 130, 0, 40001, 40001, 60), true, 3, true},
      {"no answer", {}, false, 3, true},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    fake_gw gw;
    outcome o;
    natpmp_params_t p{};
    p.iport = 40001;
    p.proto = 2;
    // With the gateway given here, the route table plays no part in this request.
    p.gw = htonl(INADDR_LOOPBACK);
    p.lifetime = 60;
    p.cb = on_pmp;
    p.user_data = &o;
    int seq = natpmp_add(&p);
    ASSERT_GE(seq, 0);
    sockaddr_in from{};
    // No tp_update comes between natpmp_add and this read, so the request has to go out without
    // the test turning the loop.
    std::vector<uint8_t> req = gw.take(&from);
    const uint8_t want[12] = {0x00, 0x02, 0x00, 0x00, 0x9c, 0x41, 0x9c, 0x41, 0x00, 0x00, 0x00, 0x3c};
    ASSERT_EQ(req.size(), 12u);
    EXPECT_EQ(memcmp(req.data(), want, 12), 0);
    if (!r.reply.empty()) {
      int s = gw.fd;
      int other = -1;
      if (r.from_other_port) {
        // Left unbound, so the kernel gives it a free port on sending. The answer then has the
        // right address but a source port other than 5351.
        other = socket(AF_INET, SOCK_DGRAM, 0);
        s = other;
      }
      sendto(s, r.reply.data(), r.reply.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
      if (other >= 0) close(other);
    }
    long long ms = pump_until_called(o, 3000);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, r.result);
    if (r.at_deadline) {
      // A lower limit only: it tells a request that waited for its deadline from one that gave up
      // on the ignored datagram.
      EXPECT_GE(ms, 450);
    }
    if (r.result == 0) {
      EXPECT_EQ(o.eport, 41000);
      EXPECT_EQ(o.lifetime, 60);
    }
    // Ends once.
    auto end = clk::now() + std::chrono::milliseconds(100);
    while (clk::now() < end) tp_update(0);
    // Another 100 ms of passes would show a second callback, for example from a deadline timer
    // still running after the answer.
    EXPECT_EQ(o.calls, 1);
  }
}

// The gateway field stays zero, so natpmp_add has to look it up, and a table holding just the
// header gives none. The -1 already tells the caller, and the callback must stay silent.
TEST(NatPmpRequestAgainstFake, NoGatewayNoCallback) {
  std::string path = "/tmp/gwmap_noroute_" + std::to_string(getpid());
  std::ofstream(path) << k_head;
  gw_set_route_path(path.c_str());
  outcome o;
  natpmp_params_t p{};
  p.iport = 40001;
  p.proto = 2;
  p.lifetime = 60;
  p.cb = on_pmp;
  p.user_data = &o;
  EXPECT_EQ(natpmp_add(&p), -1);
  EXPECT_NE(nat_test::log_text().find("invalid gateway: 0"), std::string::npos);
  pump_until_called(o, 100);
  EXPECT_EQ(o.calls, 0);
  gw_set_route_path(nullptr);
  unlink(path.c_str());
}

}  // namespace
