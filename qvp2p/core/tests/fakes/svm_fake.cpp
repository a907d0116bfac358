// Service-manager, framing and report fakes of the session tests.
#include "svm_fake.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ikcp_env.h"
#include "pidpool.h"
#include "tp_errors.h"

namespace svmfake {

// Imitates the service manager with plain in-memory lists. svm_create_new makes a manager and puts
// it in g.live, the mapping calls edit its list, and svm_delete_dst_addr can remove the manager
// again. Many of the calls are also written to g.calls or g.reports as short text lines, so a test
// can compare both their arguments and their order. Data written to a channel ends in g.sink, and
// data read from one is generated on the spot.
state g;

// g.live holds owning raw pointers, so the managers are deleted before the assignment drops the
// list. Any svm_t pointer handed out earlier is invalid afterwards.
void reset() {
  for (mgr *m : g.live) delete m;
  g = state{};
}

// Compares the text of the ids and returns the first match, or null when the peer has no live
// manager.
mgr *of(const std::string &peer) {
  for (mgr *m : g.live)
    if (peer == m->svm.remote_peerid) return m;
  return nullptr;
}

namespace {

std::string addr(uint32_t ip, int port) {
  char b[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &ip, b, sizeof b);
  return std::string(b) + ":" + std::to_string(port);
}

// Gets from the public record back to its owner through the pointer that svm_create_new stored in
// impl.
mgr *M(svm_t *svm) { return static_cast<mgr *>(svm->impl); }

}  // namespace

}  // namespace svmfake

using svmfake::g;

extern "C" {

svm_t *svm_create_new(const char *remote_peerid, int role, svm_action_cb action_cb, svm_chan_cb canread_cb,
                      svm_chan_cb canwrite_cb, void *user_data) {
  // Logged before the failure switch is looked at, so a refused creation shows up too.
  g.calls.push_back("create " + std::string(remote_peerid) + " " + std::to_string(role));
  if (g.fail_create) return nullptr;
  auto *m = new svmfake::mgr;
  m->svm.role = role;
  // Takes a reference on the pooled id, which svm_delete_dst_addr gives back.
  m->svm.remote_peerid = qvp_pid_ref(remote_peerid);
  m->svm.action_cb = action_cb;
  m->svm.canread_cb = canread_cb;
  m->svm.canwrite_cb = canwrite_cb;
  m->svm.user_data = user_data;
  m->svm.impl = m;
  g.live.push_back(m);
  // Points into the manager itself, so it is valid only as long as that manager lives.
  return &m->svm;
}

int svmap_start(svm_t *svm, uint32_t local_ip, int local_port, uint32_t dst_ip, int dst_port, int rule, int *port) {
  g.calls.push_back("map " + std::string(svm->remote_peerid) + " " + svmfake::addr(local_ip, local_port) + " " +
                    svmfake::addr(dst_ip, dst_port) + " " + std::to_string(rule));
  // A set error returns before a port is chosen, leaving the list and *port untouched.
  if (g.map_ret) return g.map_ret;
  // Local port 0 means any: the next number from g.next_port is used. The log line above keeps the
  // requested 0, while the list and the caller get the port chosen.
  int p = local_port ? local_port : g.next_port++;
  svmfake::M(svm)->maps.push_back({local_ip, p, dst_ip, dst_port, rule});
  *port = p;
  return 0;
}

int svfwd_start(svm_t *svm) {
  g.calls.push_back("fwd " + std::string(svm->remote_peerid));
  return 0;
}

int svm_delete_dst_addr(svm_t *svm, uint32_t dst_ip, int dst_port, uint32_t local_ip, int local_port) {
  auto *m = svmfake::M(svm);
  // With no local port and an incomplete destination the call means everything: the whole manager
  // goes, and the caller must not use svm again.
  if (local_port == 0 && (dst_port == 0 || dst_ip == 0)) {
    g.calls.push_back("delete_all " + std::string(svm->remote_peerid));
    g.live.erase(std::remove(g.live.begin(), g.live.end(), m), g.live.end());
    // The id is read through the manager, so it has to be released before the delete.
    qvp_pid_unref(svm->remote_peerid);
    delete m;
    return 0;
  }
  g.calls.push_back("delete " + std::string(svm->remote_peerid) + " " + svmfake::addr(local_ip, local_port) + " " +
                    svmfake::addr(dst_ip, dst_port));
  auto &v = m->maps;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const server_info_t &s) {
                           // The local address is logged but not compared. Removing a mapping that
                           // isn't in the list still returns 0.
                           return s.local_port == local_port && s.dst_ip == dst_ip && s.dst_port == dst_port;
                         }),
          v.end());
  return 0;
}

int svm_stop_channels(svm_t *) { return 0; }
int svm_pause_channels(void *) { return ++g.pauses, 0; }
int svm_resume_channels(void *) { return 0; }
const mchan_t *svm_cur_chanid(void *) { return g.cur; }

int svm_writev(void *, const mchan_t *, const struct iovec *iov, int iovcnt, int len) {
  // INT_MIN stands for "no forced answer". Any other value, 0 included, is returned without taking
  // any data.
  if (g.writev_ret != INT_MIN) return g.writev_ret;
  // Takes at most len bytes, even if the pieces hold more: two pieces of 1000 with len 1500 give
  // 1000 and then 500.
  int left = len;
  for (int i = 0; i < iovcnt && left > 0; ++i) {
    int n = std::min((int)iov[i].iov_len, left);
    auto *p = static_cast<const uint8_t *>(iov[i].iov_base);
    // The sink stops growing once it has reached 1 MiB, which bounds memory in long transfers;
    // sunk goes on counting every byte accepted.
    if (g.sink.size() < (1u << 20)) g.sink.insert(g.sink.end(), p, p + n);
    g.sunk += (uint64_t)n;
    left -= n;
  }
  return len - left;
}

int svm_open(void *, const mchan_t *, const struct iovec *, int, int) { return ++g.opens, 0; }
int svm_close(void *, const mchan_t *, const struct iovec *, int, int) { return ++g.closes, 0; }
void svm_recv_meta_SvbChannelEvent(void *, void *, void *, int) {}

// The always-readable source: fills what the limiter allows.
int svm_readv(void *coctx, const mchan_t *, void *, struct iovec *iov, int iovcnt) {
  auto *ctx = static_cast<coctx_t *>(coctx);
  // Cuts the pieces down to what the limiter allows, so the lengths used below are the clipped
  // ones.
  int cnt = qvp_funnel_clip_to(iov, iovcnt, coctx_send_allow(ctx, 0, nullptr));
  if (cnt <= 0) return -1;
  int n = 0;
  for (int i = 0; i < cnt; ++i) {
    // A piece is filled with one letter, chosen by the stream offset of its first byte: offset 27
    // gives 'b'.
    memset(iov[i].iov_base, (int)('a' + (g.source_read + n) % 26), iov[i].iov_len);
    n += (int)iov[i].iov_len;
  }
  // Charges what was really filled, so that the next call's allowance takes it into account.
  coctx_send_charge(ctx, n);
  g.source_read += (uint64_t)n;
  return n;
}

int yk_server_info_array_deep_copy(svm_t *svm, server_info_t **out, int *count) {
  auto *m = svmfake::M(svm);
  // The full number is reported in *count, but at most SVM_MAX_MAPPINGS entries are written, so a
  // reader must not go by *count alone.
  int have = (int)m->maps.size() + g.extra_copies;
  int n = std::min(have, SVM_MAX_MAPPINGS);
  // At least one element is allocated, so an empty list doesn't return a null that looks like a
  // lack of memory.
  auto *a = static_cast<server_info_t *>(calloc((size_t)(n ? n : 1), sizeof(server_info_t)));
  if (!a) return TP_ERR_NOMEM;
  for (int i = 0; i < n; ++i)
    a[i] = i < (int)m->maps.size() ? m->maps[(size_t)i] : server_info_t{htonl(0x7f000001), 41000 + i, 0, 0, 0};
  *out = a;
  *count = have;
  return 0;
}

void yk_server_info_array_free(server_info_t *array, int) { free(array); }

// ---- report client ----
int qvp_report_send_service_map(const char *remote_peerid, int port, uint32_t conv, int option) {
  // The option comes before conv in the text, unlike in the parameters: "map nas 8080 1 conv 7".
  g.reports.push_back("map " + std::string(remote_peerid) + " " + std::to_string(port) + " " + std::to_string(option) +
                      " conv " + std::to_string(conv));
  return 0;
}

int qvp_report_send_service_fwd(const char *host, int port, int option) {
  // A null host is spelled out, because building a std::string from null is undefined.
  g.reports.push_back("fwd " + std::string(host ? host : "(null)") + " " + std::to_string(port) + " " +
                      std::to_string(option));
  return 0;
}

}  // extern "C"
