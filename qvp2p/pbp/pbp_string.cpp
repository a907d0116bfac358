// The log formatters: one bounded line per message, with the text a peer
// supplied cleaned so that it can neither split nor forge a log line, and
// without any secret (keys, token text, TURN password, nonces). See pbp.h.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pbp.h"

extern "C" {
// Renders control messages as single log lines. Each formatter answers a null message with "null"
// and otherwise hands its fields to put, which writes into the caller's buffer or, without one,
// into static_buf. Text from a message passes through clean on the way, while keys and other byte
// fields are reduced to their length. Messages with the same fields share a template. A result in
// static_buf lasts only until the next call with a null buffer, so two such results cannot be used
// in one log statement.
char static_buf[PBP_STRBUF_SIZE];
}

namespace {

// A copy of peer-supplied text, cut to what a line can hold, with every byte
// outside 0x20..0x7E written as '?'.
class clean {
 public:
  explicit clean(const char *s) {
    size_t n = 0;
    if (s) {
      for (; s[n] && n < sizeof text_ - 1; ++n) {
        // The cast makes the range test independent of whether plain char is signed.
        unsigned char c = (unsigned char)s[n];
        text_[n] = c >= 0x20 && c <= 0x7e ? (char)c : '?';
      }
    }
    // n is at most PBP_STRBUF_SIZE - 1 here, so the terminator always has a place.
    text_[n] = '\0';
  }
  // Points into the object. The formatters call it on a temporary, which lives until the whole put
  // call has ended; a pointer kept for a later statement would dangle.
  const char *c_str() const { return text_; }

 private:
  // As large as a whole line, so this copy never cuts a text earlier than the line would. Each use
  // costs 1 KiB of stack, so a formatter with three texts takes about 3 KiB.
  char text_[PBP_STRBUF_SIZE];
};

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2 and the values start at 3. The size of buf is not passed, so a caller's buffer must really
// hold PBP_STRBUF_SIZE bytes.
__attribute__((format(printf, 2, 3))) char *put(char *buf, const char *fmt, ...) {
  char *out = buf ? buf : static_buf;
  va_list ap;
  va_start(ap, fmt);
  // Cuts at 1023 characters and terminates the text. With two ids of 600 characters the second is
  // cut and the fields after it are missing from the line.
  std::vsnprintf(out, PBP_STRBUF_SIZE, fmt, ap);
  va_end(ap);
  return out;
}

char *null_text(char *buf) { return put(buf, "null"); }

using ull = unsigned long long;
using ll = long long;

// The common shape of the call-setup requests and answers.
template <typename M>
char *call_req(const M *m, char *buf) {
  if (!m) return null_text(buf);
  // The casts match the format whatever type the platform uses for 64-bit integers. ak is the
  // length of the key: 16 key bytes print as ak=16.
  return put(buf, "{rid:%llu, caller:%s, callee:%s, conv:%u, eigen:%u, wnd:%u, ak=%d}", (ull)m->sequenceid,
             clean(m->caller).c_str(), clean(m->callee).c_str(), m->kcpconv, m->conveigen, m->kcpwnd,
             (int)m->aeskey.len);
}

// Same fields as call_req, but the line ends with the error code instead of the key length.
template <typename M>
char *call_resp(const M *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{rid:%llu, caller:%s, callee:%s, conv:%u, eigen:%u, wnd:%u, errcode=%d}", (ull)m->sequenceid,
             clean(m->caller).c_str(), clean(m->callee).c_str(), m->kcpconv, m->conveigen, m->kcpwnd, m->errcode);
}

// Prints both iv and sv whatever type says, so the reader of the log must use type to tell which
// one counts.
template <typename M>
char *peer_variable(const M *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{rid:%llu, type:%d, iv:%lld, sv:%s}", (ull)m->sequenceid, m->type, (ll)m->iv,
             clean(m->sv).c_str());
}

// The error codes of an OnConnect as "%d," each, within a 128-byte text that
// ends in "..." when not all of them fit.
void errcodes_text(const Tcpsession__OnConnect *m, char (&text)[128]) {
  const size_t cap = sizeof text - 1;  // characters
  size_t n = 0;
  text[0] = '\0';
  for (size_t i = 0; i < m->n_errcodes; ++i) {
    // The longest 32-bit value, "-2147483648,", takes 12 characters and the terminator, so it
    // fits.
    char one[16];
    int w = std::snprintf(one, sizeof one, "%d,", m->errcodes[i]);
    const bool last = i + 1 == m->n_errcodes;
    // Keep room for "..." unless this is the last code.
    if (n + (size_t)w > (last ? cap : cap - 3)) {
      // Fits in every case: codes before the last stop at 124 characters, leaving four bytes for
      // the dots and the terminator. With 32 codes of three digits, 31 fill 124 characters, the
      // last would reach 128, above 127, and "..." takes its place.
      std::memcpy(text + n, "...", 4);
      return;
    }
    // Copies the terminator too, so the text is complete after each round. n leaves it out, and
    // the next code overwrites it.
    std::memcpy(text + n, one, (size_t)w + 1);
    n += (size_t)w;
  }
}

// An absent sub-message counts as three zeros, so in the log it looks the same as a tunnel without
// traffic. The order, sent, actually sent, received, is the one the format in
// pbp_OnTunnelTraffic_string relies on.
void traffic(const Tcpsession__TrafficData *t, int (&v)[3]) {
  v[0] = t ? (int)t->sendbytes : 0;
  v[1] = t ? (int)t->actualsendbytes : 0;
  v[2] = t ? (int)t->recvbytes : 0;
}

}  // namespace

extern "C" {

// The line does not name its message type. Requests that share call_req look alike in the log, so
// the caller has to say which one it is printing.
char *pbp_MakeCallReq_string(const Tcpsession__MakeCallReq *msg, char *buf) { return call_req(msg, buf); }
char *pbp_LanCheckingReq_string(const Tcpsession__LanCheckingReq *msg, char *buf) { return call_req(msg, buf); }
char *pbp_QVGetLanInfoReq_string(const Tcpsession__QVGetLanInfoReq *msg, char *buf) { return call_req(msg, buf); }
char *pbp_MakeCallResp_string(const Tcpsession__MakeCallResp *msg, char *buf) { return call_resp(msg, buf); }
char *pbp_LanCheckingResp_string(const Tcpsession__LanCheckingResp *msg, char *buf) { return call_resp(msg, buf); }
char *pbp_QVGetLanInfoResp_string(const Tcpsession__QVGetLanInfoResp *msg, char *buf) {
  return call_resp(msg, buf);
}

// The shape of call_req with the session id added at the end.
char *pbp_GetTsReq_string(const Tcpsession__GetTSReq *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{rid:%llu, caller:%s, callee:%s, conv:%u, eigen:%u, wnd:%u, ak=%d, sid=%llu}", (ull)m->sequenceid,
             clean(m->caller).c_str(), clean(m->callee).c_str(), m->kcpconv, m->conveigen, m->kcpwnd,
             (int)m->aeskey.len, (ull)m->sessionid);
}

char *pbp_GetTsResp_string(const Tcpsession__GetTSResp *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{rid:%llu, caller:%s, callee:%s, conv:%u, eigen:%u, wnd:%u, errcode=%d, sid=%llu}",
             (ull)m->sequenceid, clean(m->caller).c_str(), clean(m->callee).c_str(), m->kcpconv, m->conveigen,
             m->kcpwnd, m->errcode, (ull)m->sessionid);
}

// Leaves the password out; only user name, host and port are shown.
char *pbp_TsInfo_string(const Tcpsession__TurnSrvInfo *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "%s@%s:%u", clean(m->username).c_str(), clean(m->host).c_str(), m->port);
}

char *pbp_SwapAuthInfo_string(const Tcpsession__SwapAuthInfo *m, char *buf) {
  if (!m) return null_text(buf);
  // %p requires a void pointer, hence the cast. The token's characters are not read, only its
  // address is printed.
  return put(buf,
             "{conv:%u, eigen:%u, wnd:%u, amode:%u, iv:%u, aad:%u, tag:%u, key:%d, token:%p, punchver:%u, tmver=%u}",
             m->kcpconv, m->conveigen, m->kcpwnd, m->aesmode, m->ivsize, m->aadsize, m->tagsize, (int)m->aeskey.len,
             (const void *)m->access_token, m->punchver, m->tmver);
}

char *pbp_SetPeerVariable_string(const Tcpsession__SetPeerVariable *msg, char *buf) {
  return peer_variable(msg, buf);
}
char *pbp_GetPeerVariable_string(const Tcpsession__GetPeerVariable *msg, char *buf) {
  return peer_variable(msg, buf);
}

char *pbp_ReportReq_string(const Tcpsession__ReportReq *m, char *buf) {
  if (!m) return null_text(buf);
  // data holds a packed payload, which is binary, so only its byte count is printed.
  return put(buf, "{pid:%s, role:%u, partnerid:%s, productid:%u, processid:%u, action:%s, data(%u)}",
             clean(m->pid).c_str(), m->role, clean(m->partnerid).c_str(), m->productid, m->processid,
             clean(m->action).c_str(), (unsigned)m->data.len);
}

char *pbp_ReportResp_string(const Tcpsession__ReportResp *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{errcode:%d}", m->errcode);
}

char *pbp_OnConnect_string(const Tcpsession__OnConnect *m, char *buf) {
  if (!m) return null_text(buf);
  // Needs no cleaning, as it holds only digits, signs, commas and dots. Codes 0 and 7 print as
  // {0,7,}, an empty list as {}.
  char codes[128];
  errcodes_text(m, codes);
  return put(buf, "{remotepid:%s, aes:%d, kcprcvwnd:%d, kcpconv:%d, errcodes:{%s}}", clean(m->remotepid).c_str(),
             (int)m->aes, m->kcprcvwnd, (int)m->kcpconv, codes);
}

char *pbp_OnDestroy_string(const Tcpsession__OnDestroy *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{remotepid:%s, kcpconv:%d}", clean(m->remotepid).c_str(), (int)m->kcpconv);
}

char *pbp_OnTunnel_string(const Tcpsession__OnTunnel *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{remotepid:%s, kcpconv:%u, type:%d, state:%d, ipv6:%d}", clean(m->remotepid).c_str(), m->kcpconv,
             m->tunneltype, m->tunnelstate, m->byipv6);
}

char *pbp_OnTunnelTraffic_string(const Tcpsession__OnTunnelTraffic *m, char *buf) {
  if (!m) return null_text(buf);
  int u[3], r[3], l[3];
  traffic(m->udptun, u);
  traffic(m->relaytun, r);
  traffic(m->lantun, l);
  return put(buf,
             "{remotepid:%s, udp:{send:%d,actual-send:%d,recv:%d}, relay:{send:%d,actual-send:%d,recv:%d}, "
             "lan:{send:%d,actual-send:%d,recv:%d}}",
             clean(m->remotepid).c_str(), u[0], u[1], u[2], r[0], r[1], r[2], l[0], l[1], l[2]);
}

char *pbp_OnServiceMap_string(const Tcpsession__OnServiceMap *m, char *buf) {
  if (!m) return null_text(buf);
  // The label remotepid covers two fields here, remote and port, joined by a colon.
  return put(buf, "{remotepid:%s:%d, kcpconv:%u, opt:%d}", clean(m->remote).c_str(), m->port, m->kcpconv, m->opt);
}

char *pbp_OnServiceFwd_string(const Tcpsession__OnServiceFwd *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{remotepid:%s:%d, opt:%d}", clean(m->remote).c_str(), m->port, m->opt);
}

char *pbp_Tcp2pMakeCallReq_string(const Tcpsession__Tcp2pMakeCallReq *m, char *buf) {
  if (!m) return null_text(buf);
  // The sender of the request is the caller, so localpeerid is printed as the caller and
  // remotepeerid as the callee. Of the ports only the number is shown.
  return put(buf, "{rid:%llu, callee:%s, caller:%s, localtype:%d, conv:%d, eigen:%d, wnd:%u, ports(%u)}",
             (ull)m->sequenceid, clean(m->remotepeerid).c_str(), clean(m->localpeerid).c_str(), (int)m->localporttype,
             (int)m->kcpconv, (int)m->conveigen, m->kcpwnd, (unsigned)m->n_localports);
}

// In the callee's answer, localPeerid is the callee and remotePeerid the caller.
char *pbp_Tcp2pMakeCallResp_string(const Tcpsession__Tcp2pMakeCallResp *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{rid:%llu, errcode:%u, caller:%s, callee:%s, porttype:%d, conv:%d, eigen:%d, wnd:%u, ports(%u)}",
             (ull)m->sequenceid, (unsigned)m->errcode, clean(m->remotepeerid).c_str(), clean(m->localpeerid).c_str(),
             (int)m->localporttype, (int)m->kcpconv, (int)m->conveigen, m->kcpwnd, (unsigned)m->n_localports);
}

char *pbp_Tcp2pReportReq_string(const Tcpsession__Tcp2pReportReq *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf,
             "{rid:%llu, localpeerid:%s, remotepeerid:%s, localporttype:%u, remoteporttype:%u,success:%u, "
             "version:%s, tunneltype:%u}",
             (ull)m->sequenceid, clean(m->localpeerid).c_str(), clean(m->remotepeerid).c_str(), m->localporttype,
             m->remoteporttype, m->success, clean(m->version).c_str(), m->tunneltype);
}

char *pbp_Tcp2pReportResp_string(const Tcpsession__Tcp2pReportResp *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{rid:%llu, errcode:%d}", (ull)m->sequenceid, m->errcode);
}

char *pbp_GetRandomRemoteReq_string(const Tcpsession__GetRandomRemoteReq *m, char *buf) {
  if (!m) return null_text(buf);
  return put(buf, "{rid:%llu, version:%s}", (ull)m->sequenceid, clean(m->version).c_str());
}

char *pbp_GetRandomRemoteResp_string(const Tcpsession__GetRandomRemoteResp *m, char *buf) {
  if (!m) return null_text(buf);
  // The remote id is printed whatever the error code is; a null or empty one leaves nothing after
  // "remote:".
  return put(buf, "{rid:%llu, errcode:%d, remote:%s}", (ull)m->sequenceid, m->errcode,
             clean(m->remotepeerid).c_str());
}

}  // extern "C"
