#ifndef TESTS_FLUTTER_HOST_THREAD_START_FAULT_H_
#define TESTS_FLUTTER_HOST_THREAD_START_FAULT_H_

// A fault the host can plant: the next thread that korvel's plugin starts
// fails to start (pthread_create answers EAGAIN, as when a process may have
// no more threads), so that the plugin's "INTERNAL_ERROR" can be seen from
// Dart. The host program defines pthread_create, which the dynamic linker
// binds ahead of the C library's for every library of the process; it
// passes each call on, but the one it fails.

namespace korvel_flutter_test {

// Fails the next thread start whose stack holds a frame of the library that
// defines `plugin_symbol`. Any thread.
void FailNextThreadStartOf(const void* plugin_symbol);

}  // namespace korvel_flutter_test

#endif  // TESTS_FLUTTER_HOST_THREAD_START_FAULT_H_
