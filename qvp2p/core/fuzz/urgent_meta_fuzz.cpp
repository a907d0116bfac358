// Fuzz target of the urgent packets against a live callee session with its
// transport block and service manager: the first byte picks the command
// (102, 103, 106 or another), the rest is the payload (kind and count bytes,
// or framed meta messages). Inputs whose first byte is 0xff instead feed
// svm_recv_meta_SvbChannelEvent with fields taken from the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coctx.h"
#include "ikcp.h"
#include "pbp.h"
#include "qvtp_internal.h"
#include "tcpsession.pb-c.h"
#include "tm.h"
#include "tp_settings.h"
#include "tphnd.h"

namespace {

coctx_t *g_ctx = nullptr;

void callme(const char *caller, const char *, void *) {
  qvtp_connect_rec_t r{};
  r.remote_peerid = caller;
  r.role = 1;
  _create_connect_ctx(&r);
}

uint32_t word(const uint8_t *d, size_t n, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | (at + i < n ? d[at + i] : 0);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tp_init_params_t p{"fuzz-dev", nullptr, 0, nullptr};
  tp_init(&p);
  static char local[] = "fuzz-dev";
  g_local_peerid = local;
  pctx_sets_init();
  tp_settings_set_ptr(QVS_KEY_CALLME_CB, reinterpret_cast<void *>(callme));
  tm_hndset_t none = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  for (auto &row : g_thnds) row = none;
  tunswap_t q{};
  q.caller = const_cast<char *>("fuzz-caller");
  q.callee = local;
  q.kcp_conv = 7;
  q.kcp_wnd = 128;
  q.role = 1;
  tm_tunnel_t *out = nullptr;
  cb_tunnel_establish_ack(1, TUNNEL_LAN, 0, &q, &out);
  g_ctx = pctx_sets_get("fuzz-caller");
  if (!g_ctx || !g_ctx->kcp) abort();
  g_ctx->svm = svm_create_new(g_ctx->remote_peerid, 1, nullptr, nullptr, nullptr, g_ctx);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  if (data[0] == 0xff) {
    Tcpsession__SvbChannelEvent ev = TCPSESSION__SVB_CHANNEL_EVENT__INIT;
    ev.epoch = word(data, size, 1);
    ev.type = (int32_t)word(data, size, 5);
    ev.host = word(data, size, 9);
    ev.port = word(data, size, 13);
    ev.chid = word(data, size, 17);
    ev.chseq = word(data, size, 21);
    ev.evtype = word(data, size, 25);
    ev.action = word(data, size, 29);
    svm_recv_meta_SvbChannelEvent(nullptr, &ev, g_ctx, 1);
    return 0;
  }
  static const uint8_t cmds[] = {IKCP_CMD_DETECT_REQ, IKCP_CMD_DETECT_RESP, IKCP_CMD_META, IKCP_CMD_URGENT_107};
  kcpseg_t seg{};
  seg.cmd = cmds[data[0] % 4];
  uint8_t *copy = static_cast<uint8_t *>(malloc(size));
  memcpy(copy, data + 1, size - 1);
  seg.data = size > 1 ? copy : nullptr;
  seg.len = (uint32_t)(size - 1);
  tm_on_recv_urgent_pkt(g_ctx->kcp, &seg, g_ctx);
  free(copy);
  return 0;
}
