#pragma once
// Small timing helpers shared by the runtime base benchmarks. Every figure is
// printed beside a reference measured in the same run, never asserted.
#include <chrono>
#include <cstdio>

namespace bench {

using clock_type = std::chrono::steady_clock;

// Runs fn once and returns the elapsed nanoseconds.
template <typename Fn>
inline double time_ns(Fn &&fn) {
  auto t0 = clock_type::now();
  fn();
  auto t1 = clock_type::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// One line: what, ns per operation of ours, of the reference, and the ratio.
inline void report(const char *what, const char *ref_name, double ours_ns, double ref_ns, long ops) {
  double a = ours_ns / (double)ops, b = ref_ns / (double)ops;
  std::printf("%-44s %10.1f ns/op   %-22s %10.1f ns/op   ratio %5.2f\n", what, a, ref_name, b,
              b > 0 ? a / b : 0.0);
}

// Keeps the optimiser from dropping a computed value.
template <typename T>
inline void keep(T const &v) {
  asm volatile("" : : "g"(&v) : "memory");
}

}  // namespace bench

// Sections, one per file.
void bench_containers();
void bench_logger();
void bench_evloop();
