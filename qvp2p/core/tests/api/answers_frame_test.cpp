// The answers to the API's own signalling requests, from the frame on: a
// GetRandomRemoteResp or Tcp2pReportResp read by the frame reader reaches the
// pending request of its id. Runs on the test thread, without a worker.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core_test_util.h"
#include "pbp.h"
#include "qvtp_internal.h"
#include "tp_log.h"
#include "tphnd.h"

namespace {

// Feeds packed signalling answers to the frame reader and checks that they end at the request
// registered under their sequence id. frame() builds the bytes, read_frames() passes them on, and
// the outcome shows in g_got for random remotes and in the log for connective reports. Requests
// are added before the frames are read, since an answer is matched against those waiting.
std::vector<std::pair<int, std::string>> g_got;

void on_remote(const char *id, void *ud) { g_got.push_back({*static_cast<int *>(ud), id ? id : "null"}); }

// The header carries the length of the body alone, so CMDHEAD_SIZE is taken off the buffer size
// again.
std::vector<uint8_t> frame(int cmd, const ProtobufCMessage *m) {
  std::vector<uint8_t> f(protobuf_c_message_get_packed_size(m) + CMDHEAD_SIZE);
  pbp_pack_header(cmd, PBP_VERSION, (int)(f.size() - CMDHEAD_SIZE), f.data(), CMDHEAD_SIZE);
  protobuf_c_message_pack(m, f.data() + CMDHEAD_SIZE);
  return f;
}

// left starts at -1, so the 0 expected below must have been written by the reader. A failed ASSERT
// leaves only this helper; the calling test goes on.
void read_frames(const std::vector<uint8_t> &in) {
  int left = -1;
  ASSERT_EQ(pbp_unpack_buf(nullptr, in.data(), (int)in.size(), &left), 0);
  EXPECT_EQ(left, 0);
}

TEST(AnswersFrame, RandomRemoteAnswerReachesItsRequest) {
  int tag1 = 1, tag2 = 2;
  g_got.clear();
  qvtp_add_random_remote_request(41, on_remote, &tag1);
  qvtp_add_random_remote_request(42, on_remote, &tag2);
  Tcpsession__GetRandomRemoteResp a = TCPSESSION__GET_RANDOM_REMOTE_RESP__INIT;
  a.sequenceid = 42;
  a.remotepeerid = const_cast<char *>("peer-x");
  std::vector<uint8_t> in = frame(QV_GET_RANDOM_REMOTE_RESP, &a.base);
  // The first frame already holds its own packed bytes, so the message can be reused. Answering 42
  // before 41 shows that the match goes by id, not by arrival.
  a.sequenceid = 41;
  a.errcode = 2006;  // no peer: the callback gets none
  a.remotepeerid = const_cast<char *>("");
  std::vector<uint8_t> second = frame(QV_GET_RANDOM_REMOTE_RESP, &a.base);
  in.insert(in.end(), second.begin(), second.end());
  read_frames(in);
  EXPECT_EQ(g_got, (std::vector<std::pair<int, std::string>>{{2, "peer-x"}, {1, "null"}}));
  qvtp_answers_clear();
}

TEST(AnswersFrame, ConnectiveReportAnswerReachesItsRequest) {
  const std::string log = core_test::log_path("answers_frame");
  // Lines left by an earlier run would upset the exact counts below.
  std::remove(log.c_str());
  ASSERT_EQ(tp_set_logger(LOGLEV_WARN, 0, 0, log.c_str()), 0);
  qvtp_add_connective_report_request(7, "peerA");
  Tcpsession__Tcp2pReportResp r = TCPSESSION__TCP2P_REPORT_RESP__INIT;
  r.sequenceid = 7;
  r.errcode = 5;
  read_frames(frame(QV_TCP2P_REPORT_RESP, &r.base));
  read_frames(frame(QV_TCP2P_REPORT_RESP, &r.base));  // answered already
  tp_reset_logger();
  const std::string text = core_test::slurp(log);
  EXPECT_EQ(core_test::count_of(text, "connective report failed, remote_name: peerA, errcode: 5"), 1u) << text;
  EXPECT_EQ(core_test::count_of(text, "connective report answer 7 matches no request, errcode: 5"), 1u) << text;
  std::remove(log.c_str());
  qvtp_answers_clear();
}

}  // namespace
