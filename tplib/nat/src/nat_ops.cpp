// The operation-table rows of the NAT-traversal handle kinds.
#include "tp_log.h"
#include "tp_nptu.h"

extern "C" int tp_nat_ops_register(void) {
  static const tphnd_funcs_t nptu_row = {tp_nptu_send_msg, tp_nptu_recv_msg, tp_nptu_send_msgv,
                                         tp_nptu_recv_msgv, nullptr,          tp_nptu_destroy};
  int ret = tphnd_funcs_register(TPCONN_TYPE_NPTU, &nptu_row);
  if (ret != 0) TPLOG(LOGLEV_ERROR, "register nptu ops failed, ret=%d", ret);
  return ret;
}
