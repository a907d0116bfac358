#pragma once
// Two service managers (caller and callee) joined by a fake transport, with
// real local sockets: what one side's callbacks hand to the transport reaches
// the other side's svm_open, svm_writev, svm_close or flow-control handler,
// in order, as the session's ordered stream would. Data the receiving side
// does not take stays first in its direction and blocks the rest of it.
//
// The test thread plays the worker: run() turns the runtime base's loop and
// delivers what is queued.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "coctx.h"
#include "svm.h"

namespace svmpair {

struct msg {
  mchan_t mc;
  std::vector<uint8_t> data;
  size_t off = 0;
};

struct side {
  coctx_t ctx{};
  std::deque<msg> inbox;  // what the other side sent, waiting for this side
  size_t inbox_bytes = 0;
  int opens = 0, closes = 0, events_sent = 0, pause_reqs = 0, restore_reqs = 0;
  int open_ret = 0;        // what the last svm_open of this side answered
  bool refuse_opens = false;  // action_cb refuses Opens sent by this side
  int drop_restores = 0;      // restore requests of this side to drop
  bool hold = false;          // while set, nothing is delivered to this side
  std::vector<int32_t> close_errs;    // error code of every Close this side sent
  std::vector<uint64_t> restore_ms;   // when each restore request was sent (cached clock)
  struct request {
    uint32_t chid;
    int64_t epoch;  // negated for a pause
  };
  std::vector<request> requests;      // every pause and restore request sent
};

struct pair {
  side caller, callee;
  pair();
  ~pair();
  side &other(side &s) { return &s == &caller ? callee : caller; }
  // Turns the loop and delivers until done() or ms pass; true when done.
  bool run(const std::function<bool()> &done, int ms);
  void deliver(side &to);
};

// The pair whose contexts the callbacks see.
extern pair *g_pair;

}  // namespace svmpair
