#ifndef BENCH_PROCESS_MEMORY_H_
#define BENCH_PROCESS_MEMORY_H_

// The process's resident memory as Linux reports it, the allocator's way
// with freed memory, and runs of this program in a process of its own.

#include <string>

namespace korvel_bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long StatusKib(const char* field);

// Starts the peak (VmHWM) over from the present resident size. False when
// the kernel does not allow it.
bool ResetPeak();

// glibc's malloc gives every block of 128 KiB or more (32 MiB or more, once
// it has adapted) its own mapping and unmaps it when freed, so that each
// call with a large text faults its memory in afresh; on a virtual machine
// that costs microseconds a page and outweighs the work being measured, by
// amounts that depend on what was allocated before. KeepFreedMemory makes
// this process's malloc keep freed memory for reuse instead, as a warmed-up
// heap does: no mappings of its own, no trimming, and one arena for every
// thread. A thread's own arena would undo the rest: its heaps are 64 MiB at
// most and glibc unmaps one as soon as it is empty, whatever the trim
// threshold, so whether a thread that holds two 32 MiB blocks faults a heap
// in afresh on every call depended on where some small block had landed,
// not on the road. Small blocks still come from each thread's own cache.
// Call it before the first thread starts.
void KeepFreedMemory();

// The same for a child process, as an entry of its environment.
inline constexpr char kKeepFreedMemoryEnvironment[] =
    "GLIBC_TUNABLES=glibc.malloc.mmap_max=0:"
    "glibc.malloc.trim_threshold=1073741824:glibc.malloc.arena_max=1";

// The average number of runnable tasks over the last minute.
double LoadAverage();

// Runs this program again with `arguments` and returns what it printed on
// standard output; throws when it fails.
std::string RunSelf(const std::string& arguments);

}  // namespace korvel_bench

#endif  // BENCH_PROCESS_MEMORY_H_
