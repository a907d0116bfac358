// The operation-table rows of the NAT-traversal handle kinds.
#include "tp_log.h"
#include "tp_nat_ops.h"
#include "tp_nptu.h"
#include "tphnd.h"

// Hands the message and destroy functions of the two NAT-traversal handle kinds to the handle
// table. The first failure ends the call and its code is returned; if the second row fails, the
// first is not taken back.
extern "C" int tp_nat_ops_register(void) {
  static const tphnd_funcs_t nptu_row = {tp_nptu_send_msg, tp_nptu_recv_msg, tp_nptu_send_msgv,
                                         tp_nptu_recv_msgv, nullptr,          tp_nptu_destroy};
  static const tphnd_funcs_t nptt_row = {tp_nptt_send_msg, tp_nptt_recv_msg, tp_nptt_send_msgv,
                                         tp_nptt_recv_msgv, nullptr,          tp_nptt_destroy};
  int ret = tphnd_funcs_register(TPCONN_TYPE_NPTU, &nptu_row);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "register nptu ops failed, ret=%d", ret);
    return ret;
  }
  ret = tphnd_funcs_register(TPCONN_TYPE_NPTT, &nptt_row);
  if (ret != 0) TPLOG(LOGLEV_ERROR, "register nptt ops failed, ret=%d", ret);
  return ret;
}
