#include "bench_util.h"

void bench_evloop() {}
