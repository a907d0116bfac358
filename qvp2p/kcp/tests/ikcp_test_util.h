#pragma once
// One control block over fake tunnels, with the test playing the peer by
// hand: it writes crafted segments into the links and reads what the
// transport sent.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fake_env.h"
#include "fake_links.h"
#include "ikcp_fmt.h"
#include "ikcp_internal.h"
#include "kbuf.h"

namespace kcptest {

inline std::vector<uint8_t> seg_bytes(const kcpseg_t &h, const std::vector<uint8_t> &payload = {}) {
  std::vector<uint8_t> v(IKCP_HEAD_LEN + payload.size());
  kcpseg_t c = h;
  c.len = (uint32_t)payload.size();
  encode_seg_head(v.data(), &c);
  if (!payload.empty()) std::memcpy(v.data() + IKCP_HEAD_LEN, payload.data(), payload.size());
  return v;
}

inline std::vector<kcpseg_t> parse_segs(const std::vector<uint8_t> &d) {
  std::vector<kcpseg_t> v;
  size_t p = 0;
  while (p + IKCP_HEAD_LEN <= d.size()) {
    kcpseg_t s{};
    decode_seg_head(d.data() + p, &s);
    v.push_back(s);
    p += IKCP_HEAD_LEN + s.len;
  }
  return v;
}

struct one_end {
  kcpfake::fake_session sess;
  ikcp_t *kcp = nullptr;
  kcpfake::dgram_link udp_out{1, {}}, udp_in{2, {}};
  std::unique_ptr<kcpfake::dgram_endpoint> udp_ep;
  std::unique_ptr<kcpfake::stream_link> tcp_out[IKCP_TUNNEL_NUM], tcp_in[IKCP_TUNNEL_NUM];
  std::unique_ptr<kcpfake::stream_endpoint> tcp_ep[IKCP_TUNNEL_NUM];

  explicit one_end(int role = 0, int wnd = 128, const uint8_t *key = nullptr, int klen = 0, uint32_t conv = 77) {
    kcpfake::fclock::set(10000000);
    sess.role = role;
    kcp = ikcp_create(conv, wnd, sess.coctx(), key, klen, 16);
  }
  ~one_end() { ikcp_release(kcp); }
  one_end(const one_end &) = delete;
  one_end &operator=(const one_end &) = delete;
  kbuf_t *kb() const { return kcp->kbuf; }

  void *add_udp() {
    udp_ep = std::make_unique<kcpfake::dgram_endpoint>(&udp_out, &udp_in);
    sess.handles[TUNNEL_NPTU] = udp_ep.get();
    return udp_ep.get();
  }
  // Writes are taken whole unless the test asks for less.
  static kcpfake::stream_params whole_writes() {
    kcpfake::stream_params p;
    p.write_min = p.write_max = SIZE_MAX;
    return p;
  }
  void *add_tcp(int kind, kcpfake::stream_params p = whole_writes()) {
    tcp_out[kind] = std::make_unique<kcpfake::stream_link>(10 + kind, p);
    tcp_in[kind] = std::make_unique<kcpfake::stream_link>(20 + kind, p);
    tcp_ep[kind] = std::make_unique<kcpfake::stream_endpoint>(tcp_out[kind].get(), tcp_in[kind].get());
    sess.handles[kind] = tcp_ep[kind].get();
    return tcp_ep[kind].get();
  }
  // Makes `kind` the agreed data tunnel without a handshake.
  void agree(int kind) {
    kb()->data_tunnel = (uint32_t)kind;
    kb()->tmstat = TMSTAT_OK;
    kcp->ok_tunnel = (uint8_t)kind;
  }
  // A segment header as the peer would send it.
  kcpseg_t peer_seg(int cmd, uint32_t sn = 0, uint32_t una = 0, uint16_t wnd = 128, uint32_t ts = 0) const {
    kcpseg_t s{};
    s.conv = kb()->conv;
    s.cmd = (uint8_t)cmd;
    s.sn = sn;
    s.una = una;
    s.wnd = wnd;
    s.ts = ts;
    return s;
  }
  void feed_udp(const std::vector<uint8_t> &d) { udp_in.send(d.data(), d.size()); }
  void feed_tcp(int kind, const std::vector<uint8_t> &d) {
    struct iovec iov = {const_cast<uint8_t *>(d.data()), d.size()};
    tcp_in[kind]->write(&iov, 1);
  }
  int read_udp() { return ikcp_read_tm(kcp, TUNNEL_NPTU, sess.handles[TUNNEL_NPTU]); }
  // Every datagram the transport sent since the last call.
  std::vector<std::vector<uint8_t>> sent_udp() {
    std::vector<std::vector<uint8_t>> v;
    uint8_t buf[2000];
    for (;;) {
      int r = udp_out.recv(buf, sizeof buf);
      if (r <= 0) break;
      v.emplace_back(buf, buf + r);
    }
    return v;
  }
  std::vector<uint8_t> sent_tcp(int kind) {
    std::vector<uint8_t> v;
    uint8_t buf[4096];
    for (;;) {
      struct iovec iov = {buf, sizeof buf};
      int r = tcp_out[kind]->read(&iov, 1);
      if (r <= 0) break;
      v.insert(v.end(), buf, buf + r);
    }
    return v;
  }
  // Queues one user message of n bytes through the intake.
  int user_msg(int n) {
    std::vector<uint8_t> b((size_t)n, 0x5a);
    mchan_t mc{};
    mc.flags = MCHAN_FLAGS(MCHAN_DIRECT, 0);
    return ikcp_sv2p_msg(kcp, &mc, nullptr, b.data(), n);
  }
};

}  // namespace kcptest
