#ifndef PLUGIN_CPU_PAUSE_H_
#define PLUGIN_CPU_PAUSE_H_

// The busy wait of korvel's threads after their last piece of work.

#if defined(_MSC_VER) && (defined(_M_ARM64) || defined(_M_ARM))
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || \
    defined(_M_IX86)
#include <immintrin.h>
#endif

#include <chrono>

namespace korvel {

// How long korvel's Python thread (and its reply sender) keeps looking for
// more work after its last, before it sleeps until some comes. Work that
// comes within it starts without a wake-up of a sleeping thread, which costs
// a system call on each side and the scheduler's latency, several times the
// work of a small call. The price is at most this much processor time after
// each piece of work: an idle thread sleeps.
inline constexpr std::chrono::microseconds kIdleSpin{50};

// One step of a busy wait: tells the processor that the thread spins, so
// that it spends less power and leaves more of the core to its sibling
// hardware thread. Any thread; throws nothing.
inline void CpuPause() {
#if defined(_MSC_VER) && (defined(_M_ARM64) || defined(_M_ARM))
  __yield();
#elif defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || \
    defined(_M_IX86)
  _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// Spins until `ready()` holds or kIdleSpin has passed, whichever is first.
// `ready` is a cheap look (an atomic's load): the clock, which costs more,
// is read once per 32 looks.
template <typename Ready>
void SpinUntil(const Ready& ready) {
  constexpr int kPausesPerClockReading = 32;
  const auto end = std::chrono::steady_clock::now() + kIdleSpin;
  for (;;) {
    for (int i = 0; i < kPausesPerClockReading; ++i) {
      if (ready()) return;
      CpuPause();
    }
    if (std::chrono::steady_clock::now() >= end) return;
  }
}

}  // namespace korvel

#endif  // PLUGIN_CPU_PAUSE_H_
