#ifndef BENCH_KEEP_H_
#define BENCH_KEEP_H_

// Keeps the compiler from dropping a result that nothing reads, so that a
// timed loop measures the work that makes it. Without Google Benchmark, so
// that the roads build where it is not packaged (the Windows cross build).

namespace korvel_bench {

// Makes `value` look read by code the compiler cannot see into. Any thread.
template <typename T>
inline void Keep(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

}  // namespace korvel_bench

#endif  // BENCH_KEEP_H_
