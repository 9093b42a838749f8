#ifndef PLUGIN_CPU_PAUSE_H_
#define PLUGIN_CPU_PAUSE_H_

// One step of a busy wait: tells the processor that the thread spins, so
// that it spends less power and leaves more of the core to its sibling
// hardware thread. Any thread; throws nothing.

#if defined(_MSC_VER) && (defined(_M_ARM64) || defined(_M_ARM))
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || \
    defined(_M_IX86)
#include <immintrin.h>
#endif

namespace korvel {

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

}  // namespace korvel

#endif  // PLUGIN_CPU_PAUSE_H_
