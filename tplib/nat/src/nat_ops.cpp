// The operation rows of the NAT handle kinds.
#include "tp_nat_ops.h"
#include "tp_nptu.h"
#include "tphnd.h"

extern "C" int tp_nat_ops_register(void) {
  static const tphnd_funcs_t nptt = {tp_nptt_send_msg, tp_nptt_recv_msg, tp_nptt_send_msgv,
                                     tp_nptt_recv_msgv, nullptr,         tp_nptt_destroy};
  tphnd_funcs_register(TPCONN_TYPE_NPTT, &nptt);
  return 0;
}
