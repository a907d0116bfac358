#pragma once
// Recording fakes of every seam the session core calls: signalling client,
// report client, tunnel manager, peer sessions, the transport's call-outs and
// the three NAT detections. A test changes their answers, reads what they
// recorded and fires the callbacks they were given.
//
// Counters and answers are atomics: the worker writes, the test thread reads.
// Recorded callbacks are read on the worker (fire them from a posted body or
// a timer) or after the worker has stopped.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "natinfo_seam.h"
#include "qvtp_seams.h"

namespace fakes {

struct seams {
  // signalling client
  std::atomic<int> ts_start{0}, ts_stop{0}, ts_restart{0};
  std::atomic<int> ts_state{QVCS_INIT};
  std::atomic<int> send_ret{0};  // both senders; TP_ERR_NOTREADY: not registered
  std::atomic<int> sends{0};
  // report client
  std::atomic<int> report_start{0}, report_stop{0};
  // tunnel manager
  std::atomic<int> tm_init_ret{0};
  std::atomic<int> tm_init{0}, tm_uninit{0};
  // sessions
  std::atomic<int> session_code{2006}; // answer of the calls that need a session
  std::atomic<int> peer_count{7};
  std::atomic<int> last_speed{-1};    // bytes/s of the last qvtp_set_speed_limit
  std::atomic<int> session_calls{0};
  std::atomic<int> pctx_init{0}, pctx_uninit{0};
  // Runs inside every session worker function before it answers (worker).
  std::function<void()> on_session_call;
  // NAT detections
  std::atomic<int> natype_ret{0}, nptt_ret{0}, upnp_ret{0};
  std::atomic<int> natype_starts{0}, nptt_starts{0}, upnp_starts{0};
  std::atomic<int> nptt_destroys{0};
  std::string natype_host;
  int natype_port = 0;
  tp_natype_cb natype_cb = nullptr;
  tp_nptt_params_t nptt{};  // the last probe's parameters, hnd included
  qvupnp_cb upnp_cb = nullptr;
};

extern seams g;

// Back to the defaults (not while a worker runs).
void reset();

// The NPTT row whose destroy counts into g.nptt_destroys; register before
// tp_init so that tp_init applies it.
void register_nptt_row();

}  // namespace fakes
