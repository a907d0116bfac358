// Fake transport between two service managers (see svm_pair.h).
#include "svm_pair.h"

#include <string.h>

#include <chrono>

#include "ct_clock.h"
#include "funnel.h"
#include "pbp.h"
#include "pidpool.h"
#include "tcpsession.pb-c.h"
#include "tphnd.h"

namespace svmpair {

// Joins two service managers in one process: the callbacks copy what one manager sends into the
// other side's inbox, and deliver() feeds that inbox, front first, to the receiving manager. A
// callback gets just its own context and finds the peer through this global, so it must be set
// before a manager can call back, and one pair is in use at a time. run() alternates the event
// loop, which fires the callbacks, with delivery in both directions.
pair *g_pair = nullptr;

namespace {

// Threshold rather than a hard limit: on_canread tests it before reading, so a queue of exactly 4
// MiB still takes another 16 KiB, and on_action does not test it.
constexpr size_t kInboxMax = 4u << 20;

side &side_of(void *ud) { return ud == &g_pair->caller.ctx ? g_pair->caller : g_pair->callee; }

int on_action(const char *, void *, server_info_t *, const mchan_t *mc, void *ud, const uint8_t *data, int len) {
  side &s = side_of(ud);
  side &o = g_pair->other(s);
  msg m;
  m.mc = *mc;
  if (data && len > 0) m.data.assign(data, data + len);
  int kind = MCHAN_KIND(mc->flags);
  if (mc->flags == 0 || kind == MCHAN_META) {
    // A flow-control event: counted, and restores dropped on demand.
    int left = 0;
    const uint8_t *body = nullptr;
    int cmd = 0, ver = 0, size = 0;
    body = pbp_unpack_header(&cmd, &ver, &size, data, len);
    (void)left;
    if (body && cmd == QV_SVB_CHANNEL_EVENT) {
      Tcpsession__SvbChannelEvent *ev = tcpsession__svb_channel_event__unpack(nullptr, (size_t)size, body);
      if (ev) {
        s.events_sent++;
        if (ev->type == 0) {
          s.requests.push_back({ev->chid, ev->evtype == 0 ? -(int64_t)ev->epoch : (int64_t)ev->epoch});
          if (ev->evtype == 0) s.pause_reqs++;
        }
        if (ev->type == 0 && ev->evtype == 1) {
          s.restore_reqs++;
          s.restore_ms.push_back(g_cur_rel_time_ms.load());
          if (s.drop_restores > 0) {
            // Answering len makes the drop look like a successful send, and the request was
            // already counted above.
            s.drop_restores--;
            tcpsession__svb_channel_event__free_unpacked(ev, nullptr);
            return len;
          }
        }
        tcpsession__svb_channel_event__free_unpacked(ev, nullptr);
      }
    }
    // The size is added first, because the move empties m.data.
    o.inbox_bytes += m.data.size();
    o.inbox.push_back(std::move(m));
    return len;
  }
  if (kind != MCHAN_SVB) return len;
  int method = MCHAN_METHOD(mc->flags);
  if (method == SVBMethodOpen) {
    if (s.refuse_opens) return -1;
    s.opens++;
  }
  if (method == SVBMethodClose) {
    s.closes++;
    s.close_errs.push_back((int32_t)mc->err);
  }
  o.inbox_bytes += m.data.size();
  o.inbox.push_back(std::move(m));
  return method == SVBMethodData ? len : 0;
}

int on_canread(const char *, void *sock, server_info_t *, const mchan_t *mc, void *ud) {
  side &s = side_of(ud);
  side &o = g_pair->other(s);
  auto *h = static_cast<tphnd_t *>(sock);
  if (o.inbox_bytes > kInboxMax) {
    tphnd_readevt_unfollow(h, 5);
    return 0;
  }
  uint8_t buf[16384];
  struct iovec iov = {buf, sizeof buf};
  int n = svm_readv(&s.ctx, mc, sock, &iov, 1);
  if (n > 0) {
    msg m;
    m.mc = *mc;
    m.data.assign(buf, buf + n);
    o.inbox_bytes += (size_t)n;
    o.inbox.push_back(std::move(m));
  }
  return n;
}

int on_canwrite(const char *, void *sock, server_info_t *, const mchan_t *, void *ud) {
  side &s = side_of(ud);
  g_pair->deliver(s);
  // A held or blocked inbox keeps write events followed, so delivery is tried again at the next
  // one.
  if (s.inbox.empty()) tphnd_writevt_unfollow(static_cast<tphnd_t *>(sock), -1);
  return 0;
}

void init_side(side &s, int role, const char *remote) {
  s.ctx.role = role;
  s.ctx.remote_peerid = qvp_pid_ref(remote);
  s.ctx.own_version = 1;
  s.ctx.peer_version = 1;
  qvp_funnel_init(&s.ctx.funnel, 0);
  s.ctx.svm = svm_create_new(s.ctx.remote_peerid, role, on_action, on_canread, on_canwrite, &s.ctx);
  if (s.ctx.svm) s.ctx.svm->funnel = &s.ctx.funnel;
}

}  // namespace

pair::pair() {
  g_pair = this;
  init_side(caller, 0, "nas");
  init_side(callee, 1, "desk");
}

pair::~pair() {
  for (side *s : {&caller, &callee}) {
    if (s->ctx.svm) svm_delete_dst_addr(s->ctx.svm, 0, 0, 0, 0);
    s->ctx.svm = nullptr;
    qvp_pid_unref(s->ctx.remote_peerid);
  }
  // Cleared last, so a callback raised while a manager is deleted still finds the pair.
  g_pair = nullptr;
}

void pair::deliver(side &to) {
  if (to.hold) return;
  while (!to.inbox.empty()) {
    msg &m = to.inbox.front();
    int kind = MCHAN_KIND(m.mc.flags);
    if (m.mc.flags == 0 || kind == MCHAN_META) {
      // The handler registration is shared by both sides, so it is bound to the receiving context
      // just for this unpack.
      pbp_register_cmdhnd(QV_SVB_CHANNEL_EVENT, svm_recv_meta_SvbChannelEvent, &to.ctx);
      int left = 0;
      pbp_unpack_buf(to.ctx.remote_peerid, m.data.data(), (int)m.data.size(), &left);
      pbp_register_cmdhnd(QV_SVB_CHANNEL_EVENT, nullptr, nullptr);
    } else if (MCHAN_METHOD(m.mc.flags) == SVBMethodOpen) {
      to.open_ret = svm_open(&to.ctx, &m.mc, nullptr, 0, 0);
    } else if (MCHAN_METHOD(m.mc.flags) == SVBMethodClose) {
      svm_close(&to.ctx, &m.mc, nullptr, 0, 0);
    } else {
      size_t rest = m.data.size() - m.off;
      struct iovec iov = {m.data.data() + m.off, rest};
      int n = svm_writev(&to.ctx, &m.mc, &iov, 1, (int)rest);
      if (n <= 0) return;
      m.off += (size_t)n;
      to.inbox_bytes -= (size_t)n;
      // With 10000 bytes queued and 6000 taken, off becomes 6000 and the message stays first; the
      // next delivery offers the remaining 4000.
      if (m.off < m.data.size()) return;
      to.inbox.pop_front();
      // Skips the common tail, since these bytes were already subtracted piece by piece.
      continue;
    }
    to.inbox_bytes -= m.data.size();
    to.inbox.pop_front();
  }
}

// Without done it runs for the full ms and returns true. The check after the loop covers an ms of
// 0, where no turn is made.
bool pair::run(const std::function<bool()> &done, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    tp_update(0);
    deliver(caller);
    deliver(callee);
    if (done && done()) return true;
  }
  return done ? done() : true;
}

}  // namespace svmpair
