// Stand-in of the report client: nothing to start or stop.
#include "qvtp_seams.h"

extern "C" int qvp_report_start(void) { return 0; }
extern "C" int qvp_report_stop(void) { return 0; }
