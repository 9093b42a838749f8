/*
 * Reads this process's figures from Linux's /proc, makes malloc keep what is freed, and runs the
 * same executable again through the shell to collect its output. The functions share no variables,
 * but ResetPeak and KeepFreedMemory change the state of the whole process.
 */
#include "process_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace korvel_bench {

long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    // The colon must follow at once, so that a longer field name with the same beginning does not
    // match. stol skips the blanks before the number and stops at the unit.
    if (line.compare(0, length, field) == 0 && line.size() > length &&
        line[length] == ':') {
      return std::stol(line.substr(length + 1));
    }
  }
  return -1;
}

bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Closed before the test: only then has the buffered text reached the kernel, and a refused
  // write shows in the stream's state.
  clear.close();
  return static_cast<bool>(clear);
}

void KeepFreedMemory() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_ARENA_MAX, 1);
}

double LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  double load = -1;
  loadavg >> load;
  return load;
}

std::string RunSelf(const std::string& arguments) {
  char self[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (size <= 0) throw std::runtime_error("cannot find this program");
  self[size] = '\0';
  const std::string command = std::string("'") + self + "' " + arguments;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"),
                                             &pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) {
    output.append(buffer, got);
  }
  const int status = pclose(pipe.release());
  if (status != 0) throw std::runtime_error(command + " failed");
  return output;
}

}  // namespace korvel_bench
