// Where the session core starts and stops the modules beside it. NAT
// traversal registers its handle rows in qvtp_nat_register, which the worker
// calls before the transport library starts.
#include "qvtp_internal.h"
#include "qvtp_seams.h"
#include "tp_nptu.h"

void qvtp_nat_register(void) { tp_nat_ops_register(); }

int qvtp_modules_start(void) {
  int ret = ts_start();
  qvp_report_start();
  return ret;
}

void qvtp_modules_stop(void) {
  ts_stop(1);
  qvp_report_stop();
}
