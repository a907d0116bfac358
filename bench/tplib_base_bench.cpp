// Runtime base benchmark: each figure beside a reference measured in this run.
#include <cstdio>

#include "bench_util.h"

int main() {
  std::printf("tplib_base_bench: ours beside a reference, same process\n\n");
  bench_containers();
  bench_logger();
  bench_evloop();
  return 0;
}
