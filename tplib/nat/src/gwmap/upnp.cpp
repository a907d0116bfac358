// UPnP IGD port mapping: SSDP discovery (MX 1, answers for 1200 ms), the
// device description, and SOAP AddPortMapping on the first connection
// service found. One-shot: each request ends once through its callback.
// Worker thread only.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "nat_internal.h"
#include "tp_gwmap.h"
#include "tp_log.h"
#include "tpconn.h"

namespace {

// MX 1 lets a device delay its answer by up to one second, which leaves 200 ms of this window for
// the way there and back.
constexpr int k_discovery_ms = 1200;
constexpr int k_idle_ms = 1000;
// Each connection gets its own 5000 ms, so a request with both exchanges lasts at most about 1200
// + 5000 + 5000 = 11200 ms.
constexpr int k_exchange_ms = 5000;
constexpr int k_desc_max = 65536;
std::atomic<int> g_seqno{0};

const char *k_services[] = {"urn:schemas-upnp-org:service:WANIPConnection:1",
                            "urn:schemas-upnp-org:service:WANIPConnection:2",
                            "urn:schemas-upnp-org:service:WANPPPConnection:1"};

// One request moving through info.state. In state 0 on_ssdp waits for a usable discovery answer;
// in state 1 on_soap fetches the device description; in state 2 on_soap posts AddPortMapping over
// a second connection. info.et is the watch of whichever socket is in use, and timer is the
// deadline of the current step. info.result holds the result to report if the step breaks off.
// info must stay the first member, because qvupnp_del casts it back to the whole request.
struct upnp_req {
  qvupnp_info_t info;
  et_t *timer = nullptr;
  std::string in;  // the answer being read
  std::string svc;
};

const char *find_ci(const char *hay, const char *end, const char *needle) {
  size_t n = strlen(needle);
  for (const char *p = hay; p + n <= end; ++p)
    if (strncasecmp(p, needle, n) == 0) return p;
  return nullptr;
}

// info.et is shared: on the first call from connect_gateway it is still the SSDP watch, so this
// also ends listening for more discovery answers. The SSDP socket itself stays open until release.
void close_soap(upnp_req *r) {
  if (r->info.et) et_del(r->info.et);
  r->info.et = nullptr;
  if (r->info.soap_fd >= 0) close(r->info.soap_fd);
  r->info.soap_fd = -1;
}

// Usable at any stage: null events, null strings and descriptors of -1 are skipped or do nothing.
// r is deleted, so neither it nor a reference into it may be used afterwards.
void release(upnp_req *r) {
  if (r->timer) et_del(r->timer);
  r->timer = nullptr;
  close_soap(r);
  if (r->info.ssdp_fd >= 0) close(r->info.ssdp_fd);
  free(r->info.location);
  free(r->info.gwip);
  free(r->info.path);
  free(r->info.ctrlurl);
  delete r;
}

// Ends a started request. The timer and watch go first, so neither can fire for a request that is
// being freed.
void finish(upnp_req *r, int result) {
  if (r->timer) et_del(r->timer);
  r->timer = nullptr;
  close_soap(r);
  r->info.result = result;
  TPLOG(LOGLEV_INFO, "upnp: seqno=%d ends, result=%d", r->info.seqno, result);
  // The info and its strings live only until the callback returns. The callback must not hand the
  // info to qvupnp_del, as release follows at once.
  if (r->info.cb) r->info.cb(r->info.seqno, result, r->info.user_data, &r->info);
  release(r);
}

void on_timer(et_t *, int, void *user, uint32_t) {
  auto *r = static_cast<upnp_req *>(user);
  // Without a usable discovery answer the result is 1. Later the result prepared by the current
  // step is reported, for example 3 when the description request went out and no full answer came.
  finish(r, r->info.state == 0 ? 1 : r->info.result);
}

void on_soap(et_t *et, int fd, void *user, uint32_t event);

bool start_timer(upnp_req *r, int ms) {
  // The old timer goes first, so one deadline runs at a time and the exchange deadline replaces
  // that of the discovery.
  if (r->timer) et_del(r->timer);
  r->timer = etimer_create(g_ctx.ev, ET_ONESHOT, ms, on_timer, r);
  return r->timer != nullptr;
}

// Opens a fresh connection for the current state, as each request asks the gateway to close after
// its answer. On false the request is still alive and the caller must finish it.
bool connect_gateway(upnp_req *r) {
  close_soap(r);
  // Without this the SOAP answer would be appended to the device description and parsed as part of
  // it.
  r->in.clear();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TPLOG(LOGLEV_WARN, "pinfo->soap_fd < 0 is true");
    return false;
  }
  // Stored before connect is tried, so that the socket is closed by release on every failure
  // below.
  r->info.soap_fd = fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(r->info.gwport);
  inet_pton(AF_INET, r->info.gwip, &a.sin_addr);
  // A non-blocking connect normally reports EINPROGRESS; its outcome arrives in on_soap as a write
  // event.
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) return false;
  r->info.et = et_new(g_ctx.ev, fd, ET_READ | ET_WRITE | ET_TIMEOUT, k_idle_ms, on_soap, r);
  return r->info.et && start_timer(r, k_exchange_ms);
}

bool send_text(upnp_req *r, const std::string &text) {
  if (text.size() > QVUPNP_BUF_SIZE) {
    TPLOG(LOGLEV_WARN, "request too large");
    return false;
  }
  // A partial send counts as a failure, because no rest is kept for a later write event.
  // MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE.
  return send(r->info.soap_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string local_ip(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
  char ip[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return ip;
}

// Handles both TCP exchanges, with info.state choosing the request and the parser. A write event
// means that the connection attempt ended, a read event brings answer bytes, and any other event
// ends the request. Every finish must be followed by a return, since r and i are then gone.
void on_soap(et_t *, int fd, void *user, uint32_t event) {
  auto *r = static_cast<upnp_req *>(user);
  qvupnp_info_t &i = r->info;
  if (event & ET_WRITE) {
    int err = 0;
    socklen_t el = sizeof err;
    // Writable does not mean connected: a refused connection is reported here as well, and only
    // SO_ERROR tells the two apart.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err) {
      // An unreachable description server counts as failed discovery (1), an unreachable control
      // URL as 2.
      finish(r, i.state == 1 ? 1 : 2);
      return;
    }
    TPLOG(LOGLEV_DEBUG, "connect gw succ");
    std::string text;
    if (i.state == 1) {
      // From here a time-out or a broken exchange reports 3 for the description, or 5 for the
      // mapping in the other branch.
      i.result = 3;
      text = qvupnp_get_request(i.path, i.gwip, i.gwport);
    } else {
      i.result = 5;
      text = qvupnp_add_request(i.ctrlurl, i.gwip, i.gwport, r->svc.c_str(), i.eport, i.proto, i.iport,
                                local_ip(fd).c_str());
    }
    if (!send_text(r, text)) {
      finish(r, i.result);
      return;
    }
    // Another write event would send the request a second time, so the watch goes on without it.
    et_mod(i.et, ~static_cast<uint32_t>(ET_WRITE));
    return;
  }
  if (!(event & ET_READ)) {
    finish(r, i.result);
    return;
  }
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // The end of the stream and a hard receive error are treated alike: the parser then decides
  // whether the bytes so far form a complete answer.
  bool closed = n <= 0;
  if (n > 0) r->in.append(buf, static_cast<size_t>(n));
  // Room for the largest body plus 4096 bytes of headers, 69632 in all. Beyond that the answer is
  // given up, so a peer that keeps sending cannot grow the buffer without limit.
  if (r->in.size() > static_cast<size_t>(k_desc_max) + 4096) {
    finish(r, i.state == 1 ? 4 : 5);
    return;
  }
  // Sized in advance because the parser copies up to k_desc_max bytes into it; blen then tells how
  // many of them count.
  std::string body(k_desc_max, '\0');
  int status = 0, blen = 0;
  int h = gw_http_response(r->in.data(), static_cast<int>(r->in.size()), closed, &status, body.data(), k_desc_max,
                           &blen);
  // The bytes stay in r->in and the whole answer is parsed again when more arrive.
  if (h == 0) return;
  if (i.state == 1) {
    char svc[128], ctrl[QVUPNP_BUF_SIZE];
    int res = h < 0 ? 4 : qvsoap_parse_control_url(body.data(), blen, svc, sizeof svc, ctrl, sizeof ctrl);
    if (res != 0) {
      finish(r, res);
      return;
    }
    TPLOG(LOGLEV_INFO, "recv ctrlurl=%s", ctrl);
    i.ctrlurl = strdup(ctrl);
    r->svc = svc;
    // Set before connecting, as the next write event picks the request by it. The connection that
    // delivered the description is closed inside connect_gateway.
    i.state = 2;
    if (!i.ctrlurl || !connect_gateway(r)) finish(r, 2);
    return;
  }
  int err = 0;
  int res = h < 0 ? 5 : qvsoap_add_result(status, body.data(), blen, &err);
  if (res != 0) TPLOG(LOGLEV_WARN, "upnp add refused, status=%d, upnp.err=%d", status, err);
  TPLOG(LOGLEV_INFO, "recv pmp.result=%d", res);
  finish(r, res);
}

// An unusable answer is only skipped, so another device can still answer until the discovery
// deadline. The first usable one ends the discovery.
void on_ssdp(et_t *, int fd, void *user, uint32_t event) {
  auto *r = static_cast<upnp_req *>(user);
  if (!(event & ET_READ)) {
    TPLOG(LOGLEV_WARN, "events != EVT_READ is true");
    finish(r, 1);
    return;
  }
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  // One byte is held back for the terminator written below.
  ssize_t n = recvfrom(fd, r->info.buf, QVUPNP_BUF_SIZE - 1, 0, reinterpret_cast<sockaddr *>(&from), &fl);
  if (n <= 0) return;
  r->info.buf[n] = 0;
  r->info.blen = static_cast<int>(n);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  // A detect request ends with 0 on any 200 answer; the location is neither parsed nor contacted.
  if (r->info.detect) {
    if (n >= 15 && strncmp(r->info.buf, "HTTP/1.1 200", 12) == 0) {
      TPLOG(LOGLEV_INFO, "found IGD: %s", ip);
      finish(r, 0);
    } else {
      TPLOG(LOGLEV_WARN, "ssdp answer ignored: %s", "status");
    }
    return;
  }
  char loc[1024];
  const char *why = "";
  if (qvssdp_discover_parse(r->info.buf, static_cast<int>(n), from.sin_addr.s_addr, loc, sizeof loc, &why) != 0) {
    TPLOG(LOGLEV_WARN, "ssdp answer ignored: %s", why);
    return;
  }
  TPLOG(LOGLEV_INFO, "ssdp.location=%s", loc);
  char host[64], path[1024];
  uint16_t port = 0;
  r->info.location = strdup(loc);
  if (qvupnp_split_location(loc, host, sizeof host, &port, path, sizeof path) != 0 || !r->info.location) {
    finish(r, 1);
    return;
  }
  r->info.gwip = strdup(host);
  r->info.path = strdup(path);
  r->info.gwport = port;
  r->info.state = 1;
  // Still 1 while the connection for the description is being made; on_soap raises it to 3 once
  // connected.
  r->info.result = 1;
  if (!r->info.gwip || !r->info.path || !connect_gateway(r)) finish(r, 1);
}

// Shared start of qvupnp_add and qvupnp_detect. 0 means that the search was sent and the callback
// will report the end, unless qvupnp_del comes first. On -1 everything is released and the
// callback is not run.
int start(qvupnp_t *p, int detect) {
  if (!p) return -1;
  // The parentheses matter: they zero the info, so release finds null pointers in whatever was not
  // set yet.
  auto *r = new (std::nothrow) upnp_req();
  if (!r) return -1;
  qvupnp_info_t &i = r->info;
  // Descriptors need -1, since the zero left by the initialization is a valid one that release
  // would close.
  i.ssdp_fd = i.soap_fd = -1;
  i.detect = detect;
  i.iport = p->iport;
  i.eport = p->eport ? p->eport : p->iport;
  i.proto = p->proto;
  i.cb = p->cb;
  i.user_data = p->user_data;
  i.result = 1;
  i.ssdp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (i.ssdp_fd < 0) {
    TPLOG(LOGLEV_WARN, "pinfo->ssdp_fd < 0 is true");
    release(r);
    return -1;
  }
  i.et = et_new(g_ctx.ev, i.ssdp_fd, ET_READ, -1, on_ssdp, r);
  if (!i.et || !start_timer(r, k_discovery_ms)) {
    TPLOG(LOGLEV_WARN, "pinfo->et is nil");
    release(r);
    return -1;
  }
  std::string ms = qvssdp_msearch_text();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  if (sendto(i.ssdp_fd, ms.data(), ms.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) !=
      static_cast<ssize_t>(ms.size())) {
    TPLOG(LOGLEV_WARN, "pinfo->blen <= 0 is true");
    release(r);
    return -1;
  }
  // Unlike natpmp_add, the number is not returned: the caller sees it in the callback.
  i.seqno = g_seqno.fetch_add(1);
  return 0;
}

}  // namespace

std::string qvssdp_msearch_text() {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "MAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n";
}

// host is written as given and the port is always added, even when it is 80. An empty or null path
// becomes "/".
std::string qvupnp_get_request(const char *path, const char *host, uint16_t port) {
  return std::string("GET ") + (path && *path ? path : "/") + " HTTP/1.1\r\nHost: " + host + ":" +
         std::to_string(port) + "\r\nConnection: Close\r\nUser-Agent: qvupnp/1.0.1, UPnP/1.1\r\n\r\n";
}

// The body is built first, because Content-Length needs its size. svc appears in the body's
// namespace and in SOAPAction, and both must name the service whose control URL is used. An empty
// NewRemoteHost admits any remote host, and the lease is 60 seconds.
std::string qvupnp_add_request(const char *ctrl, const char *host, uint16_t port, const char *svc, uint16_t eport,
                               int proto, uint16_t iport, const char *client) {
  std::string body = std::string("<?xml version=\"1.0\"?>") +
                     "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                     "<u:AddPortMapping xmlns:u=\"" + svc + "\"><NewRemoteHost></NewRemoteHost>"
                     "<NewExternalPort>" + std::to_string(eport) + "</NewExternalPort>"
                     "<NewProtocol>" + (proto == 1 ? "UDP" : "TCP") + "</NewProtocol>"
                     "<NewInternalPort>" + std::to_string(iport) + "</NewInternalPort>"
                     "<NewInternalClient>" + client + "</NewInternalClient>"
                     "<NewEnabled>1</NewEnabled>"
                     "<NewPortMappingDescription>qvupnpmp</NewPortMappingDescription>"
                     "<NewLeaseDuration>60</NewLeaseDuration>"
                     "</u:AddPortMapping></s:Body></s:Envelope>";
  return std::string("POST ") + (ctrl && *ctrl ? ctrl : "/") + " HTTP/1.1\r\nHost: " + host + ":" +
         std::to_string(port) + "\r\nConnection: Close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/xml\r\nSOAPAction: \"" + svc + "#AddPortMapping\"\r\n"
         "User-Agent: qvupnp/1.0.1, UPnP/1.1\r\n\r\n" + body;
}

// The first LOCATION line decides: if it is refused, the whole answer is, and later lines are not
// tried. loc is written only on success.
extern "C" int qvssdp_discover_parse(const char *ans, int len, uint32_t sender, char *loc, int loc_size,
                                     const char **why) {
  const char *dummy;
  if (!why) why = &dummy;
  if (!ans || len < 15) return *why = "short", -1;
  if (strncmp(ans, "HTTP/1.1 200", 12) != 0) return *why = "status", -1;
  const char *end = ans + len;
  const char *line = ans;
  while (line < end) {
    const char *nl = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!nl) nl = end;
    if (nl - line > 9 && strncasecmp(line, "location:", 9) == 0) {
      const char *v = line + 9;
      while (v < nl && (*v == ' ' || *v == '\t')) ++v;
      const char *ve = nl;
      while (ve > v && (ve[-1] == '\r' || ve[-1] == ' ')) --ve;
      std::string val(v, static_cast<size_t>(ve - v));
      char host[64], path[1024];
      uint16_t port;
      if (qvupnp_split_location(val.c_str(), host, sizeof host, &port, path, sizeof path) != 0)
        return *why = "location", -1;
      in_addr a;
      // The location must name the very address that sent the answer, so the following requests go
      // to the device that was heard.
      if (inet_pton(AF_INET, host, &a) != 1 || a.s_addr != sender) return *why = "host", -1;
      if (static_cast<int>(val.size()) >= loc_size) return *why = "length", -1;
      memcpy(loc, val.c_str(), val.size() + 1);
      return 0;
    }
    line = nl + 1;
  }
  return *why = "no location", -1;
}

// For "gw:5000/desc.xml" behind the scheme, hl is 2, the port 5000 and the path "/desc.xml";
// without ":5000" the port is 80. host may already be written when -1 is returned, while path and
// port are set only on success.
extern "C" int qvupnp_split_location(const char *loc, char *host, int host_size, uint16_t *port, char *path,
                                     int path_size) {
  if (!loc || strncasecmp(loc, "http://", 7) != 0) return -1;
  const char *h = loc + 7;
  size_t hl = strcspn(h, ":/");
  if (hl == 0 || static_cast<int>(hl) >= host_size) return -1;
  memcpy(host, h, hl);
  host[hl] = 0;
  const char *p = h + hl;
  long pn = 80;
  if (*p == ':') {
    char *e = nullptr;
    pn = strtol(p + 1, &e, 10);
    if (e == p + 1 || pn < 1 || pn > 65535) return -1;
    p = e;
  }
  if (*p && *p != '/') return -1;
  const char *path_src = *p ? p : "/";
  // The path goes into the request line of the GET, where a blank or a line break would split it.
  for (const char *c = path_src; *c; ++c)
    if (!isgraph(static_cast<unsigned char>(*c))) return -1;
  if (static_cast<int>(strlen(path_src)) >= path_size) return -1;
  strcpy(path, path_src);
  *port = static_cast<uint16_t>(pn);
  return 0;
}

extern "C" int qvsoap_parse_control_url(const char *desc, int len, char *svc, int svc_size, char *ctrl,
                                        int ctrl_size) {
  if (!desc || len <= 0) return 4;
  const char *end = desc + len;
  // The first service element, in document order, of a known type.
  const char *best = nullptr;
  const char *best_svc = nullptr;
  // All types are searched and the smallest position wins, so document order decides and not the
  // order of k_services. A WANPPPConnection at offset 900 beats a WANIPConnection at 1500.
  for (const char *s : k_services) {
    std::string tag = std::string("<serviceType>") + s + "</serviceType>";
    const char *at = find_ci(desc, end, tag.c_str());
    if (at && (!best || at < best)) {
      best = at;
      best_svc = s;
    }
  }
  if (!best) return 4;
  const char *svc_end = find_ci(best, end, "</service>");
  // The end of the service element limits the search, so that the control URL of a following
  // service is not taken.
  if (!svc_end) svc_end = end;
  const char *svc_start = best;
  // The service element began before its serviceType.
  for (const char *p = best; p >= desc; --p) {
    if (strncasecmp(p, "<service>", 9) == 0) {
      svc_start = p;
      break;
    }
  }
  // Searching from the start of the element also finds a controlURL that stands before the
  // serviceType.
  const char *c = find_ci(svc_start, svc_end, "<controlURL>");
  if (!c) return 4;
  c += 12;
  const char *ce = find_ci(c, svc_end, "</controlURL>");
  if (!ce) return 4;
  while (c < ce && isspace(static_cast<unsigned char>(*c))) ++c;
  while (ce > c && isspace(static_cast<unsigned char>(ce[-1]))) --ce;
  std::string url(c, static_cast<size_t>(ce - c));
  if (strncasecmp(url.c_str(), "http://", 7) == 0) {
    size_t slash = url.find('/', 7);
    // Scheme, host and port of an absolute URL are dropped, so the SOAP request goes to the
    // gateway address and port already in use. With no slash behind the host the path is "/".
    url = slash == std::string::npos ? "/" : url.substr(slash);
  }
  if (url.empty()) return 4;
  for (char ch : url)
    if (!isgraph(static_cast<unsigned char>(ch))) return 4;
  // Equal sizes are refused too, because the terminating zero needs one byte.
  if (static_cast<int>(url.size()) >= ctrl_size || static_cast<int>(strlen(best_svc)) >= svc_size) {
    TPLOG(LOGLEV_WARN, "request too large");
    return 5;
  }
  memcpy(ctrl, url.c_str(), url.size() + 1);
  strcpy(svc, best_svc);
  return 0;
}

extern "C" int qvsoap_add_result(int status, const char *body, int body_len, int *upnp_err) {
  const char *end = body + (body_len > 0 ? body_len : 0);
  if (upnp_err) {
    *upnp_err = 0;
    const char *e = find_ci(body, end, "<errorCode>");
    // The tag is 11 characters long, and at most 8 characters behind it are looked at. For a code
    // of 718 the piece is "718</err", and atoi stops at the "<". The code is extra information and
    // does not change the result.
    if (e) *upnp_err = atoi(std::string(e + 11, static_cast<size_t>(std::min<long>(8, end - e - 11))).c_str());
  }
  if (status == 200 && !find_ci(body, end, "<s:Fault>")) return 0;
  return 5;
}

extern "C" int qvupnp_add(qvupnp_t *p) { return start(p, 0); }
extern "C" int qvupnp_detect(qvupnp_t *p) { return start(p, 1); }
// Cancels a pending request without running its callback.
extern "C" void qvupnp_del(qvupnp_info_t *info) {
  if (info) release(reinterpret_cast<upnp_req *>(info));
}
