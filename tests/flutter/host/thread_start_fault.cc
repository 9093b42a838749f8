/*
 * Defines a pthread_create that can fail one chosen call with EAGAIN. Arming stores a library's
 * base address in an atomic; while it is set, each thread start searches its own call stack for
 * that library, and the first match clears the address and fails.
 */
#include "thread_start_fault.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace korvel_flutter_test {
namespace {

// The base address of the library whose next thread start fails; null
// when none is to fail.
std::atomic<const void*> failing_library{nullptr};

const void* LibraryOf(const void* address) {
  Dl_info info;
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// Sees only the innermost 32 frames. `library` must not be null, or a frame that dladdr cannot
// place would match.
bool CalledFrom(const void* library) {
  void* frames[32];
  const int count = backtrace(frames, 32);
  for (int i = 0; i < count; ++i) {
    if (LibraryOf(frames[i]) == library) return true;
  }
  return false;
}

}  // namespace

void FailNextThreadStartOf(const void* plugin_symbol) {
  failing_library.store(LibraryOf(plugin_symbol));
}

}  // namespace korvel_flutter_test

extern "C" int pthread_create(pthread_t* thread,
                              const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  using Create =
      int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT skips this definition, which would otherwise call itself.
  static const auto create =
      reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const void* library = korvel_flutter_test::failing_library.load();
  // When several threads match at once, the exchange lets one fail; the others start normally.
  if (library != nullptr && korvel_flutter_test::CalledFrom(library) &&
      korvel_flutter_test::failing_library.compare_exchange_strong(library,
                                                                   nullptr)) {
    return EAGAIN;
  }
  return create(thread, attributes, start, argument);
}
