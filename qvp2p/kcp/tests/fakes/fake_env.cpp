// The fakes' implementation of every call of ikcp_env.h.
#include "fake_env.h"

#include <cstdlib>

#include "ct_clock.h"
#include "fake_services.h"

namespace kcpfake {

bool fake_session::write_followed(void *handle) const {
  // A handle paused at 1000 for 50 ms is followed again from 1050 on. One that was never paused
  // has no entry and counts as followed.
  for (const auto &f : follow_)
    if (f.first == handle) return fclock::now() >= f.second;
  return true;
}

void fake_session::pause_writes(int kind, void *handle, int pause_ms) {
  pauses.push_back({kind, handle, pause_ms, fclock::now()});
  // UINT64_MAX is a time the fake clock doesn't reach, so such a pause ends only through
  // resume_writes.
  uint64_t until = pause_ms > 0 ? fclock::now() + (uint64_t)pause_ms : UINT64_MAX;
  for (auto &f : follow_)
    if (f.first == handle) {
      // One entry per handle: the latest pause replaces the earlier one, even if it ends sooner.
      // The history stays in pauses.
      f.second = until;
      return;
    }
  follow_.emplace_back(handle, until);
}

void fake_session::resume_writes(void *handle) {
  // Time 0 has passed at any clock value, so following restarts at once. An unknown handle changes
  // nothing.
  for (auto &f : follow_)
    if (f.first == handle) f.second = 0;
}

}  // namespace kcpfake

using kcpfake::fake_session;

extern "C" {

int g_tunnel_priority[4] = {TUNNEL_LAN, TUNNEL_NPTT, TUNNEL_NPTU, TUNNEL_RELAY};

void *tm_hnd(int kind, void *coctx) {
  // The range check must come before kind is used as an index into handles.
  if (!coctx || kind < 0 || kind >= IKCP_TUNNEL_NUM) return nullptr;
  return fake_session::of(coctx)->handles[kind];
}

int tm_role(void *coctx) { return coctx ? fake_session::of(coctx)->role : 0; }

int tm_writev(void *coctx, int kind, void *handle, const struct iovec *iov, int iovcnt, int total) {
  (void)coctx;
  (void)kind;
  (void)total;
  // A missing handle gives 0, which endpoint defines as closed, not as would block.
  if (!handle) return 0;
  return static_cast<kcpfake::endpoint *>(handle)->writev(iov, iovcnt);
}

int tm_readv(void *coctx, int kind, void *handle, struct iovec *iov, int iovcnt) {
  (void)coctx;
  (void)kind;
  if (!handle) return 0;
  return static_cast<kcpfake::endpoint *>(handle)->readv(iov, iovcnt);
}

int svm_readv(void *coctx, const mchan_t *mc, void *svc_handle, struct iovec *iov, int iovcnt) {
  (void)coctx;
  (void)mc;
  if (!svc_handle) return 0;
  return static_cast<kcpfake::service_source *>(svc_handle)->readv(iov, iovcnt);
}

const char *qvinner_tunnel_string(int kind) {
  // Indexed by kind, so the order must follow the TUNNEL_ values up to TUNNEL_NPANY.
  static const char *const names[] = {"NPTU", "RELAY", "LAN", "NPTT", "NPAny"};
  return kind >= 0 && kind <= TUNNEL_NPANY ? names[kind] : "?";
}

int ikcp_env_leak_estimate(void *coctx, int bytes) {
  (void)bytes;
  return coctx ? fake_session::of(coctx)->leak_ms : 0;
}

int ikcp_env_writevt_unfollow(void *coctx, int kind, void *handle, int pause_ms) {
  if (coctx) fake_session::of(coctx)->pause_writes(kind, handle, pause_ms);
  return 0;
}

// The pointer belongs to the session's string and is valid only while that string lives unchanged.
const char *ikcp_env_peer_id(void *coctx) { return coctx ? fake_session::of(coctx)->peer_id.c_str() : "-"; }

}  // extern "C"
