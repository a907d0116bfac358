// Stand-in of the report client: nothing to start, stop or queue.
#include "coctx.h"
#include "qvtp_seams.h"

extern "C" int qvp_report_start(void) { return 0; }
extern "C" int qvp_report_stop(void) { return 0; }
extern "C" int qvp_report_send_service_map(const char *, int, uint32_t, int) { return 0; }
extern "C" int qvp_report_send_service_fwd(const char *, int, int) { return 0; }
