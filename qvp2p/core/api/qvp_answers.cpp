// Answers of the signalling server to the API's own requests: GetRandomRemote
// (its answer carries a peer id for the caller's callback) and Tcp2pReport
// (its answer is only checked). Requests wait in a table keyed by their
// request id, at most 16 of each kind; a 17th drops the oldest, whose callback
// then gets a null id. An answer with an unknown id is logged and ignored.
//
// The handlers of the two answer commands (QV_GET_RANDOM_REMOTE_RESP,
// QV_TCP2P_REPORT_RESP) take the decoded message and call
// qvtp_on_random_remote_answer / qvtp_on_connective_report_answer. The
// posted calls register them when their request has been sent.
// Worker thread only.
#include <string.h>

#include <deque>
#include <string>

#include "pbp.h"
#include "qvtp_internal.h"
#include "tp_log.h"

namespace {

constexpr size_t k_pending_max = 16;

struct random_req {
  uint64_t rid;
  qvp_remote_cb cb;
  void *user_data;
};

struct report_req {
  uint64_t rid;
  std::string remote_peerid;
};

std::deque<random_req> s_random;
std::deque<report_req> s_report;

void on_random_remote_resp(void *, void *msg, void *, int) {
  const auto *m = static_cast<const Tcpsession__GetRandomRemoteResp *>(msg);
  qvtp_on_random_remote_answer(m->sequenceid, m->errcode, m->remotepeerid);
}

void on_tcp2p_report_resp(void *, void *msg, void *, int) {
  const auto *m = static_cast<const Tcpsession__Tcp2pReportResp *>(msg);
  qvtp_on_connective_report_answer(m->sequenceid, m->errcode);
}

}  // namespace

void qvtp_add_random_remote_request(uint64_t rid, qvp_remote_cb cb, void *user_data) {
  if (s_random.size() >= k_pending_max) {
    random_req old = s_random.front();
    s_random.pop_front();
    TPLOG(LOGLEV_WARN, "random remote request %llu dropped: too many waiting", (unsigned long long)old.rid);
    if (old.cb) old.cb(nullptr, old.user_data);
  }
  s_random.push_back({rid, cb, user_data});
  pbp_register_cmdhnd(QV_GET_RANDOM_REMOTE_RESP, on_random_remote_resp, nullptr);
}

void qvtp_add_connective_report_request(uint64_t rid, const char *remote_peerid) {
  if (s_report.size() >= k_pending_max) {
    TPLOG(LOGLEV_WARN, "connective report %llu of %s dropped: too many waiting",
          (unsigned long long)s_report.front().rid, s_report.front().remote_peerid.c_str());
    s_report.pop_front();
  }
  s_report.push_back({rid, remote_peerid ? remote_peerid : "-"});
  pbp_register_cmdhnd(QV_TCP2P_REPORT_RESP, on_tcp2p_report_resp, nullptr);
}

void qvtp_on_random_remote_answer(uint64_t rid, int errcode, const char *remote_peerid) {
  for (auto it = s_random.begin(); it != s_random.end(); ++it) {
    if (it->rid != rid) continue;
    random_req req = *it;
    s_random.erase(it);  // before the callback, which may ask again
    if (req.cb) req.cb(errcode == 0 ? remote_peerid : nullptr, req.user_data);
    return;
  }
  TPLOG(LOGLEV_WARN, "random remote answer %llu matches no request, errcode: %d", (unsigned long long)rid, errcode);
}

void qvtp_on_connective_report_answer(uint64_t rid, int errcode) {
  for (auto it = s_report.begin(); it != s_report.end(); ++it) {
    if (it->rid != rid) continue;
    if (errcode != 0)
      TPLOG(LOGLEV_WARN, "connective report failed, remote_name: %s, errcode: %d", it->remote_peerid.c_str(),
            errcode);
    s_report.erase(it);
    return;
  }
  TPLOG(LOGLEV_WARN, "connective report answer %llu matches no request, errcode: %d", (unsigned long long)rid,
        errcode);
}

void qvtp_answers_clear(void) {
  std::deque<random_req> pending;
  pending.swap(s_random);
  for (const random_req &r : pending)
    if (r.cb) r.cb(nullptr, r.user_data);
  s_report.clear();
}
