// Stand-in of NAT type detection: cannot start.
#include "natinfo_seam.h"
#include "tp_errors.h"

extern "C" int tp_get_natype(const char *, int, tp_natype_cb, void *) { return TP_ERR_NOMEM; }
