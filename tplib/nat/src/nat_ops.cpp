// The NAT-traversal rows of the generic operation table.
#include "tp_nat_ops.h"
#include "tp_nptu.h"

extern "C" int tp_nat_ops_register(void) {
  static const tphnd_funcs_t turn_row = {tp_turn_send_msg, tp_turn_recv_msg, tp_turn_send_msgv,
                                         tp_turn_recv_msgv, nullptr, tp_turn_destroy};
  tphnd_funcs_register(TPCONN_TYPE_TURN, &turn_row);
  return 0;
}
