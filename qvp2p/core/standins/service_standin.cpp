// Stand-in of the service mapping: no channel socket to read.
#include <sys/uio.h>

#include "ikcp_env.h"

extern "C" int svm_readv(void *, const mchan_t *, void *, struct iovec *, int) { return -1; }
