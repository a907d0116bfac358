// The signalling side of the server: reading frames, registration with the
// nonce proof, heartbeats, forwarding between caller and callee, queries,
// and the delivery of answers through the fault switches.
#include <algorithm>
#include <cstring>
#include <random>

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include "qvtestsrv.h"

namespace qvtestsrv {

namespace {

// Carries a signalling frame from the socket to its answer or to another peer. serve collects
// bytes into whole frames, and on_frame decodes and logs each one, applies the drop switches and
// hands it to registration, an answer or on_forward. Outgoing frames pass through deliver, which
// may delay, repeat or split them with the help of one scheduler thread, and end in write_now. The
// registry, the replay memory and the switches are shared under server::mu; the code copies what
// it needs under that lock and does the writing after releasing it.
struct cmd_type {
  int cmd;
  const ProtobufCMessageDescriptor *desc;
};

// The descriptor decides which struct the unpacked message is, and the casts in forward_target and
// on_frame rely on that pairing. A command not listed here is logged with a null message and
// dropped as "unknown".
const cmd_type k_types[] = {
    {QV_REMOTECTL_REQ, &tcpsession__remote_ctl_req__descriptor},
    {QV_REMOTECTL_RESP, &tcpsession__remote_ctl_resp__descriptor},
    {QV_MAKECALL_REQ, &tcpsession__make_call_req__descriptor},
    {QV_MAKECALL_RESP, &tcpsession__make_call_resp__descriptor},
    {QV_HEARTBEAT_REQ, &tcpsession__heartbeat_req__descriptor},
    {QV_HEARTBEAT_RESP, &tcpsession__heartbeat_resp__descriptor},
    {QV_GETTS_REQ, &tcpsession__get_tsreq__descriptor},
    {QV_GETTS_RESP, &tcpsession__get_tsresp__descriptor},
    {QV_REPORT_REQ, &tcpsession__report_req__descriptor},
    {QV_REPORT_RESP, &tcpsession__report_resp__descriptor},
    {QV_TCP2P_MAKECALL_REQ, &tcpsession__tcp2p_make_call_req__descriptor},
    {QV_TCP2P_MAKECALL_RESP, &tcpsession__tcp2p_make_call_resp__descriptor},
    {QV_TCP2P_REPORT_REQ, &tcpsession__tcp2p_report_req__descriptor},
    {QV_TCP2P_REPORT_RESP, &tcpsession__tcp2p_report_resp__descriptor},
    {QV_GET_RANDOM_REMOTE_REQ, &tcpsession__get_random_remote_req__descriptor},
    {QV_GET_RANDOM_REMOTE_RESP, &tcpsession__get_random_remote_resp__descriptor},
    {QV_GET_LAN_INFO_REQ, &tcpsession__qvget_lan_info_req__descriptor},
    {QV_GET_LAN_INFO_RESP, &tcpsession__qvget_lan_info_resp__descriptor},
    {QV_SET_PEER_VARIABLE, &tcpsession__set_peer_variable__descriptor},
    {QV_GET_PEER_VARIABLE, &tcpsession__get_peer_variable__descriptor},
    {QV_SVB_CHANNEL_EVENT, &tcpsession__svb_channel_event__descriptor},
    {QV_LANCHECKING_REQ, &tcpsession__lan_checking_req__descriptor},
    {QV_LANCHECKING_RESP, &tcpsession__lan_checking_resp__descriptor},
};

// The peer id a forwarded command goes to: the field named in the message.
const char *forward_target(int cmd, const ProtobufCMessage *m) {
  // The casts work because a protobuf-c message struct begins with its ProtobufCMessage base.
  // Requests go to the callee and responses back to the caller, while the TCP2P pair names its
  // receiver in remotepeerid both ways.
  switch (cmd) {
    case QV_MAKECALL_REQ: return reinterpret_cast<const Tcpsession__MakeCallReq *>(m)->callee;
    case QV_MAKECALL_RESP: return reinterpret_cast<const Tcpsession__MakeCallResp *>(m)->caller;
    case QV_GETTS_REQ: return reinterpret_cast<const Tcpsession__GetTSReq *>(m)->callee;
    case QV_GETTS_RESP: return reinterpret_cast<const Tcpsession__GetTSResp *>(m)->caller;
    case QV_TCP2P_MAKECALL_REQ: return reinterpret_cast<const Tcpsession__Tcp2pMakeCallReq *>(m)->remotepeerid;
    case QV_TCP2P_MAKECALL_RESP: return reinterpret_cast<const Tcpsession__Tcp2pMakeCallResp *>(m)->remotepeerid;
    case QV_GET_LAN_INFO_REQ: return reinterpret_cast<const Tcpsession__QVGetLanInfoReq *>(m)->callee;
    case QV_GET_LAN_INFO_RESP: return reinterpret_cast<const Tcpsession__QVGetLanInfoResp *>(m)->caller;
  }
  return nullptr;
}

void random_bytes(uint8_t *p, size_t n) {
  static std::mutex mu;
  // One device serves all connection threads, so its use is guarded by the mutex.
  static std::random_device rd;
  std::lock_guard<std::mutex> g(mu);
  for (size_t i = 0; i < n; ++i) p[i] = (uint8_t)rd();
}

// AES-256-ECB under key of text with PKCS#7 padding.
bytes aes256_ecb_pkcs7(const uint8_t *key, const bytes &text) {
  bytes in = text;
  // pad runs from 1 to 16: a text that already fills its blocks gets a whole block more. The 48
  // bytes of a proof become 64.
  const size_t pad = 16 - in.size() % 16;
  in.insert(in.end(), pad, (uint8_t)pad);
  bytes out(in.size());
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, key, 256);
  for (size_t off = 0; off < in.size(); off += 16)
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in.data() + off, out.data() + off);
  mbedtls_aes_free(&aes);
  return out;
}

// Decrypts an RSA (PKCS#1 v1.5) nonce with the private key. false when it
// does not decrypt.
bool rsa_decrypt(const bytes &key_pem, const uint8_t *in, size_t len, bytes &out) {
  mbedtls_pk_context pk;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_init(&pk);
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  // The decryption needs room before the length is known; out is cut to the real length
  // afterwards, or to nothing on failure.
  out.assign(1024, 0);
  size_t olen = 0;
  // The chain stops at the first step that fails. The three contexts were initialised before it,
  // so the frees below are valid whichever step that was.
  bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
            mbedtls_pk_parse_key(&pk, key_pem.data(), key_pem.size(), nullptr, 0) == 0 &&
            mbedtls_pk_decrypt(&pk, in, len, out.data(), &olen, out.size(), mbedtls_ctr_drbg_random, &drbg) == 0;
  out.resize(ok ? olen : 0);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  mbedtls_pk_free(&pk);
  return ok;
}

}  // namespace

const ProtobufCMessageDescriptor *command_descriptor(int cmd) {
  for (const auto &t : k_types)
    if (t.cmd == cmd) return t.desc;
  return nullptr;
}

bytes make_frame(int cmd, int version, const ProtobufCMessage *msg) {
  // The header carries the length of the body alone; readers add CMDHEAD_SIZE to get the whole
  // frame.
  const size_t body = protobuf_c_message_get_packed_size(msg);
  bytes f(body + CMDHEAD_SIZE);
  pbp_pack_header(cmd, version, (int)body, f.data(), CMDHEAD_SIZE);
  protobuf_c_message_pack(msg, f.data() + CMDHEAD_SIZE);
  return f;
}

// The scheduler thread uses this object, and destroying a std::thread that is still joinable would
// terminate the process. After a stop by run this second call finds nothing left to join.
server::~server() { stop_all(); }

void server::serve(std::shared_ptr<conn> c) {
  std::string why;
  if (c->tls()) {
    bool ok = c->handshake(stopping, why);
    log.write("tls", c->id, {{"ok", ok}, {"err", ok ? "" : why}});
    if (!ok) {
      c->close();
      log.write("close", c->id, {{"why", "tls"}});
      return;
    }
  }
  // Bytes received but not yet handled. TCP keeps no frame borders, so one read may bring half a
  // frame or several.
  bytes in;
  uint8_t buf[16384];
  why = "peer closed";
  for (;;) {
    int n = c->read(buf, sizeof buf, stopping);
    if (n <= 0) {
      // stopping is tested first, because stop_all also closes the connection and both conditions
      // would then hold.
      if (n < 0) why = stopping ? "stop" : (c->closed() ? "closed" : "read error");
      break;
    }
    in.insert(in.end(), buf, buf + n);
    size_t pos = 0;
    bool broken = false;
    while (in.size() - pos >= CMDHEAD_SIZE) {
      int cmd, ver, bsize;
      if (!pbp_unpack_header(&cmd, &ver, &bsize, in.data() + pos, (int)(in.size() - pos))) {
        broken = true;
        break;
      }
      const size_t total = (size_t)bsize + CMDHEAD_SIZE;
      // The body has not arrived in full; the bytes from pos on stay in the buffer for the next
      // read.
      if (in.size() - pos < total) break;
      on_frame(c, in.data() + pos, total);
      pos += total;
    }
    // Done once after the loop, since on_frame gets pointers into this buffer and pos counts from
    // its start.
    in.erase(in.begin(), in.begin() + (long)pos);
    if (broken) {
      why = "broken";
      break;
    }
  }
  const bool first = c->close();
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = registry.find(c->pid);
    // The entry goes only if it still points to this connection. After a take-over the same id
    // belongs to the newer connection, which must stay registered.
    if (!c->pid.empty() && it != registry.end() && it->second.lock() == c) registry.erase(it);
  }
  // A connection closed by a switch or a take-over has its "close" event already.
  if (first) log.write("close", c->id, {{"why", why}});
}

void server::on_frame(const std::shared_ptr<conn> &c, const uint8_t *frame, size_t len) {
  int cmd, ver, bsize;
  const uint8_t *body = pbp_unpack_header(&cmd, &ver, &bsize, frame, (int)len);
  const ProtobufCMessageDescriptor *desc = command_descriptor(cmd);
  ProtobufCMessage *msg = desc ? protobuf_c_message_unpack(desc, nullptr, (size_t)bsize, body) : nullptr;

  json recv = {{"cmd", cmd}, {"name", pbp_cmdstring(cmd)}, {"ver", ver}, {"len", bsize},
               {"msg", msg ? message_json(msg) : json(nullptr)}};
  if (msg && cmd == QV_REPORT_REQ) recv["items"] = report_items(reinterpret_cast<Tcpsession__ReportReq *>(msg));
  // Written before the switches are looked at, so a frame that a fault drops still shows as
  // received.
  log.write("recv", c->id, recv);

  auto drop = [&](const char *why) { log.write("drop", c->id, {{"cmd", cmd}, {"why", why}}); };
  // Frees the message on every return below. The handlers only borrow it and must not keep
  // pointers into it.
  struct freer {
    ProtobufCMessage *m;
    ~freer() {
      if (m) protobuf_c_message_free_unpacked(m, nullptr);
    }
  } guard{msg};
  if (!msg) return drop("unknown");

  bool registered;
  {
    std::lock_guard<std::mutex> g(mu);
    if (fx.silent) {
      registered = false;
      // Negating cmd marks the frame, so that the event can be logged after mu is released. silent
      // comes before the drop table and uses up none of its counts.
      cmd = -cmd;  // marks the frame as dropped below
    } else {
      auto d = fx.drop.find(cmd);
      if (d != fx.drop.end()) {
        // With "drop CMD 2" the first frame takes the count to 1, the second to 0, which removes
        // the entry, and the third passes. A count of -1 is left alone.
        if (d->second > 0 && --d->second == 0) fx.drop.erase(d);
        cmd = -cmd;
      }
    }
    registered = !c->pid.empty();
  }
  if (cmd < 0) {
    // Restores the number so that the event shows the command as it was received.
    cmd = -cmd;
    return drop("fault");
  }
  // Registration, heartbeats and reports are accepted from a connection without a peer id;
  // everything else needs one.
  if (!registered && cmd != QV_REMOTECTL_REQ && cmd != QV_HEARTBEAT_REQ && cmd != QV_REPORT_REQ)
    return drop("not registered");

  switch (cmd) {
    case QV_REMOTECTL_REQ:
      return on_register(c, reinterpret_cast<Tcpsession__RemoteCtlReq *>(msg), ver);
    case QV_HEARTBEAT_REQ: {
      Tcpsession__HeartbeatResp a = TCPSESSION__HEARTBEAT_RESP__INIT;
      a.sequenceid = reinterpret_cast<Tcpsession__HeartbeatReq *>(msg)->sequenceid;
      {
        std::lock_guard<std::mutex> g(mu);
        a.nxt = fx.hbnxt;
      }
      return answer(c, cmd, QV_HEARTBEAT_RESP, PBP_VERSION, &a.base);
    }
    case QV_REPORT_REQ:
      return on_report(c, reinterpret_cast<Tcpsession__ReportReq *>(msg), ver);
    case QV_TCP2P_REPORT_REQ: {
      Tcpsession__Tcp2pReportResp a = TCPSESSION__TCP2P_REPORT_RESP__INIT;
      a.sequenceid = reinterpret_cast<Tcpsession__Tcp2pReportReq *>(msg)->sequenceid;
      return answer(c, cmd, QV_TCP2P_REPORT_RESP, PBP_VERSION, &a.base);
    }
    case QV_GET_RANDOM_REMOTE_REQ: {
      Tcpsession__GetRandomRemoteResp a = TCPSESSION__GET_RANDOM_REMOTE_RESP__INIT;
      a.sequenceid = reinterpret_cast<Tcpsession__GetRandomRemoteReq *>(msg)->sequenceid;
      std::string remote;
      {
        std::lock_guard<std::mutex> g(mu);
        // The peer set by the random switch wins, whether or not it is registered. Otherwise the
        // search takes the first live peer other than the sender in the order of the map, so the
        // choice is repeatable.
        remote = fx.random_peer;
        for (auto it = registry.begin(); remote.empty() && it != registry.end(); ++it)
          if (it->first != c->pid && !it->second.expired()) remote = it->first;
      }
      if (remote.empty()) a.errcode = 2006;  // no peer to offer
      // The message only borrows the text. answer packs it into a frame before returning, so
      // remote has to live just until then.
      a.remotepeerid = remote.data();
      return answer(c, cmd, QV_GET_RANDOM_REMOTE_RESP, PBP_VERSION, &a.base);
    }
    case QV_MAKECALL_REQ:
    case QV_MAKECALL_RESP:
    case QV_GETTS_REQ:
    case QV_GETTS_RESP:
    case QV_TCP2P_MAKECALL_REQ:
    case QV_TCP2P_MAKECALL_RESP:
    case QV_GET_LAN_INFO_REQ:
    case QV_GET_LAN_INFO_RESP:
      return on_forward(c, cmd, ver, msg, frame, len);
  }
  // Reached by commands that have an entry in k_types but no case above.
  drop("unknown");
}

// Answers a registration and, if it succeeds, makes this connection the holder of the peer id. The
// switches are read in one locked step; the RSA and AES work runs without the lock, so that other
// connections need not wait for it.
void server::on_register(const std::shared_ptr<conn> &c, const Tcpsession__RemoteCtlReq *req, int) {
  const std::string pid = req->pid ? req->pid : "";
  Tcpsession__RemoteCtlResp a = TCPSESSION__REMOTE_CTL_RESP__INIT;
  a.sequenceid = req->sequenceid;
  std::string proof_kind = "none", proof_mode;
  std::optional<faults::refusal> refusal;
  bool withheld;
  {
    std::lock_guard<std::mutex> g(mu);
    // A withheld registration gets no answer at all. It is tested before the refusal, so it does
    // not use up one of the refusals counted in left.
    withheld = std::chrono::steady_clock::now() < fx.withhold_until;
    if (!withheld && fx.refuse) {
      refusal = fx.refuse;
      // refusal was copied above, so the last counted refusal still applies to this request after
      // the switch is removed.
      if (fx.refuse->left > 0 && --fx.refuse->left == 0) fx.refuse.reset();
    }
    a.nxt = fx.regnxt;
    proof_mode = fx.proof;
  }
  if (withheld) {
    log.write("drop", c->id, {{"cmd", QV_REMOTECTL_REQ}, {"why", "fault"}});
    return;
  }

  bytes proof;
  if (refusal) {
    a.errcode = refusal->err;
    a.nxt = refusal->nxt;
  } else if (req->nonce.len > 0) {
    bytes plain;
    if (!rsa_key_pem) {
      // Without a key the registration still succeeds, with an empty proof.
      proof_kind = "nokey";
    } else if (!rsa_decrypt(*rsa_key_pem, req->nonce.data, req->nonce.len, plain) || plain.size() < 48) {
      proof_kind = "bad";
      // The nonce did not decrypt or holds fewer than the 48 bytes used below. A non-zero errcode
      // also keeps the peer out of the registry.
      a.errcode = 1;
    } else {
      proof_kind = proof_mode;
      bytes text(plain.begin(), plain.begin() + 48);  // ak ‖ rv
      if (proof_mode == "wrong") {
        // Made under a key the client never sent: it decrypts, but does not
        // begin with the client's ak.
        random_bytes(text.data(), 32);
      }
      // The key is the first 32 bytes of the client's plaintext in each mode that makes a proof;
      // "wrong" changes the text, not the key.
      if (proof_mode != "empty") proof = aes256_ecb_pkcs7(plain.data(), text);
      // 17 is one AES block and one byte, so the length is no multiple of 16 and the proof cannot
      // be decrypted as a whole.
      if (proof_mode == "short") proof.resize(17);
    }
  }
  // a.nonce points into proof, which therefore has to stay unchanged until answer has packed the
  // message.
  a.nonce.data = proof.data();
  a.nonce.len = proof.size();

  if (a.errcode == 0) {
    std::shared_ptr<conn> old;
    {
      std::lock_guard<std::mutex> g(mu);
      // A connection holds one id at a time, so registering under another one gives up the first.
      if (!c->pid.empty() && c->pid != pid) registry.erase(c->pid);
      auto it = registry.find(pid);
      // The earlier holder has to be fetched before the entry is overwritten in the next step.
      if (it != registry.end()) old = it->second.lock();
      registry[pid] = c;
      c->pid = pid;
    }
    // Registering the same id again on one connection gives old == c, which must not be closed.
    // close returns true only once, which keeps the log at one close event.
    if (old && old != c && old->close()) log.write("close", old->id, {{"why", "replaced"}});
  }
  log.write("register", c->id,
            {{"pid", pid}, {"errcode", a.errcode}, {"nxt", a.nxt}, {"proof", proof_kind}});
  // The registry entry is already in place, so a peer that has its answer can be called at once.
  answer(c, QV_REMOTECTL_REQ, QV_REMOTECTL_RESP, PBP_VERSION, &a.base);
}

void server::on_forward(const std::shared_ptr<conn> &c, int cmd, int version, const ProtobufCMessage *msg,
                        const uint8_t *frame, size_t len) {
  const std::string to_pid = forward_target(cmd, msg) ? forward_target(cmd, msg) : "";
  // Frames are passed on byte for byte; only QV_GETTS_REQ is decoded again and rebuilt with the
  // relay's data.
  bytes out(frame, frame + len);
  if (cmd == QV_GETTS_REQ) {
    // The relay of the session: the TURN server and a session id.
    auto *req = reinterpret_cast<Tcpsession__GetTSReq *>(protobuf_c_message_unpack(
        &tcpsession__get_tsreq__descriptor, nullptr, len - CMDHEAD_SIZE, frame + CMDHEAD_SIZE));
    Tcpsession__TurnSrvInfo ts = TCPSESSION__TURN_SRV_INFO__INIT;
    ts.host = opt.turn_host.data();
    ts.port = opt.turn_port;
    ts.username = opt.turn_user.data();
    ts.password = opt.turn_pass.data();
    ts.tls = opt.turn_tls;
    // ts lives on the stack and points into opt, so protobuf-c must not free it. The original
    // pointer is kept here and put back before the message is freed.
    Tcpsession__TurnSrvInfo *had = req->tsinfo;
    req->tsinfo = &ts;
    uint64_t sid = 0;
    while (sid == 0) {
      random_bytes(reinterpret_cast<uint8_t *>(&sid), sizeof sid);
      // Clearing the top bit keeps the id positive as an int64_t, and the loop draws again if the
      // result is 0.
      sid &= INT64_MAX;
    }
    req->sessionid = (int64_t)sid;
    out = make_frame(cmd, version, &req->base);
    req->tsinfo = had;
    protobuf_c_message_free_unpacked(&req->base, nullptr);
  }
  std::shared_ptr<conn> target;
  bytes replay;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = registry.find(to_pid);
    if (it != registry.end()) target = it->second.lock();
    if (target) {
      auto key = std::make_pair(to_pid, cmd);
      auto last = last_forward.find(key);
      // The previous frame is read before the new one replaces it. Frames are remembered even
      // while the switch is off, so replay has one to send as soon as it is turned on; the first
      // frame for a peer and command has none.
      if (fx.replay.count(cmd) && last != last_forward.end()) replay = last->second;
      last_forward[key] = out;
    }
  }
  if (!target || target->closed()) {
    log.write("drop", c->id, {{"cmd", cmd}, {"why", "no peer"}});
    return;
  }
  // Checked on the outgoing frame, since adding the relay's data can make it longer than the one
  // received.
  if (out.size() > PBP_FRAME_MAX) {
    log.write("drop", c->id, {{"cmd", cmd}, {"why", "too large"}});
    return;
  }
  log.write("fwd", c->id, {{"cmd", cmd}, {"from", c->pid}, {"to", to_pid}});
  // The old frame goes out before the new one, and both pass the switches of cmd: with replay and
  // dup set together the target gets four frames.
  if (!replay.empty()) deliver(target, replay, cmd);
  deliver(target, out, cmd);
}

void server::answer(const std::shared_ptr<conn> &c, int recv_cmd, int cmd, int version, const ProtobufCMessage *msg) {
  // The switches are looked up by the command received, so a delay set for QV_HEARTBEAT_REQ holds
  // back the QV_HEARTBEAT_RESP.
  deliver(c, make_frame(cmd, version, msg), recv_cmd);
}

void server::deliver(const std::shared_ptr<conn> &to, const bytes &frame, int recv_cmd) {
  // -1 means no split, because 0 is a valid setting: the rest then follows through the scheduler
  // without a wait.
  int delay = 0, split = -1;
  bool dup = false;
  {
    std::lock_guard<std::mutex> g(mu);
    if (auto it = fx.delay_ms.find(recv_cmd); it != fx.delay_ms.end()) delay = it->second;
    if (auto it = fx.split_ms.find(recv_cmd); it != fx.split_ms.end()) split = it->second;
    dup = fx.dup.count(recv_cmd) > 0;
  }
  // Captures copies, since it may run on the scheduler after the caller's frame is gone; the
  // shared pointer keeps the connection object alive until then.
  auto send_once = [this, to, frame, split] {
    if (split < 0 || frame.size() < 2) {
      write_now(to, frame, 0, frame.size(), true);
      return;
    }
    write_now(to, frame, 0, 1, false);
    // The wait counts from the first byte. With delay 50 and split 100 that byte leaves after
    // about 50 ms and the rest after about 150 ms.
    later(split, [this, to, frame] { write_now(to, frame, 1, frame.size(), true); });
  };
  auto job = [send_once, dup] {
    send_once();
    if (dup) send_once();
  };
  // Without a delay the write happens on the calling thread. Only the frames of this command wait,
  // so frames of other commands can overtake them.
  if (delay > 0)
    later(delay, job);
  else
    job();
}

void server::write_now(const std::shared_ptr<conn> &to, const bytes &frame, size_t from, size_t end, bool event) {
  // A failed write leaves no "send" event. In a split only the second part asks for the event, so
  // one frame is logged once.
  if (!to->write(frame.data() + from, end - from)) return;
  if (!event) return;
  int cmd, ver, bsize;
  // Decodes the whole frame again, even if only its tail was written here, so that the event shows
  // what the frame really holds.
  const uint8_t *body = pbp_unpack_header(&cmd, &ver, &bsize, frame.data(), (int)frame.size());
  if (!body) return;
  const ProtobufCMessageDescriptor *desc = command_descriptor(cmd);
  ProtobufCMessage *msg = desc ? protobuf_c_message_unpack(desc, nullptr, (size_t)bsize, body) : nullptr;
  log.write("send", to->id,
            {{"cmd", cmd}, {"name", pbp_cmdstring(cmd)}, {"ver", ver}, {"len", bsize},
             {"msg", msg ? message_json(msg) : json(nullptr)}});
  if (msg) protobuf_c_message_free_unpacked(msg, nullptr);
}

void server::later(int ms, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(sched_mu_);
  if (sched_stop_) return;
  // The thread is started by the first job. sched_mu_ is held here, so two callers cannot both
  // start one.
  if (!sched_.joinable()) {
    sched_ = std::thread([this] {
      std::unique_lock<std::mutex> lk(sched_mu_);
      while (!sched_stop_) {
        if (jobs_.empty()) {
          sched_cv_.wait(lk);
          continue;
        }
        // The earliest job runs first, and jobs due at the same moment run in the order they were
        // added.
        auto first = std::min_element(jobs_.begin(), jobs_.end(), [](const job &a, const job &b) {
          return a.at != b.at ? a.at < b.at : a.seq < b.seq;
        });
        if (std::chrono::steady_clock::now() < first->at) {
          // A new job or a stop wakes this wait early, and the loop then chooses again.
          sched_cv_.wait_until(lk, first->at);
          continue;
        }
        // The job is taken out of the vector before unlocking, because another thread may add one
        // meanwhile and make first invalid.
        auto fn = std::move(first->fn);
        jobs_.erase(first);
        lk.unlock();
        // Runs without the lock because the job may call later itself, as a delayed frame with a
        // split does.
        fn();
        lk.lock();
      }
    });
  }
  jobs_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), job_seq_++, std::move(fn)});
  sched_cv_.notify_all();
}

void server::stop_all() {
  stopping = true;
  std::vector<std::shared_ptr<conn>> all;
  {
    std::lock_guard<std::mutex> g(mu);
    for (auto &w : conns)
      if (auto c = w.lock()) all.push_back(c);
  }
  // The connections are closed after mu is released, through strong pointers that keep them alive
  // meanwhile.
  for (auto &c : all) c->close();
  {
    std::lock_guard<std::mutex> g(sched_mu_);
    sched_stop_ = true;
    // Delayed writes that are still waiting are given up.
    jobs_.clear();
    sched_cv_.notify_all();
  }
  // sched_mu_ must be free here, since the thread needs it to see sched_stop_ and leave. For the
  // same reason a scheduled job must not call stop_all: it would join its own thread.
  if (sched_.joinable()) sched_.join();
}

std::string server::send_garbage(size_t n, const std::string &pid) {
  // A header announcing command 200 with a body of n + 1000 bytes, then
  // filler: n bytes that never complete a frame.
  bytes g(n, 0x5A);
  // Built apart from g because n may be smaller than a header; then only its first n bytes are
  // sent.
  uint8_t head[CMDHEAD_SIZE];
  // With n = 100 the peer gets 100 bytes, header included, but is told of a body of 1100 and keeps
  // waiting for the rest.
  pbp_pack_header(200, PBP_VERSION, (int)(n + 1000), head, CMDHEAD_SIZE);
  std::memcpy(g.data(), head, std::min(n, sizeof head));
  std::vector<std::shared_ptr<conn>> to;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (auto &[p, w] : registry)
      if (pid.empty() || p == pid)
        if (auto c = w.lock()) to.push_back(c);
  }
  if (to.empty()) return pid.empty() ? "no registered peer" : "no peer " + pid;
  for (auto &c : to) c->write(g.data(), g.size());
  return "";
}

std::string server::close_peer(const std::string &pid) {
  std::vector<std::shared_ptr<conn>> to;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (pid.empty()) {
      // Without a PID this takes in report connections and those not yet registered, while
      // send_garbage reaches registered peers only.
      for (auto &w : conns)
        if (auto c = w.lock()) to.push_back(c);
    } else if (auto it = registry.find(pid); it != registry.end()) {
      if (auto c = it->second.lock()) to.push_back(c);
    }
  }
  // Closing everything succeeds even when nothing is open; only a named peer has to exist.
  if (!pid.empty() && to.empty()) return "no peer " + pid;
  for (auto &c : to)
    if (c->close()) log.write("close", c->id, {{"why", "fault"}});
  return "";
}

}  // namespace qvtestsrv
