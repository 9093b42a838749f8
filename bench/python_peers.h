#ifndef BENCH_PYTHON_PEERS_H_
#define BENCH_PYTHON_PEERS_H_

// What an app does without korvel: run a python3.13 process per call, or keep
// one python3.13 worker and talk to it over pipes.

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvel_bench {

// The environment a peer starts with: this process's, with `extra` entries
// ("NAME=value") put in place of those of the same name.
class PeerEnvironment {
 public:
  explicit PeerEnvironment(const std::vector<std::string>& extra = {});
  PeerEnvironment(const PeerEnvironment&) = delete;
  PeerEnvironment& operator=(const PeerEnvironment&) = delete;

  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Runs a fresh interpreter that loads `script`, reads the text from standard
// input, calls `process` and writes the result to standard output.
std::string RunProcessPerCall(const std::string& script,
                              const std::string& input,
                              const PeerEnvironment& environment);

// One long-lived interpreter with `script` loaded, answering requests of a
// 4-byte little-endian length and that many bytes of UTF-8 text with a
// reply of the same shape.
class PipeWorker {
 public:
  PipeWorker(const std::string& script, const PeerEnvironment& environment);
  ~PipeWorker();
  PipeWorker(const PipeWorker&) = delete;
  PipeWorker& operator=(const PipeWorker&) = delete;

  // Sends `input` and reads the reply into `output` (reusing its storage).
  void Call(const std::string& input, std::string& output) {
    Send(input);
    Receive(output);
  }
  // Call in two halves, so that several workers can be given their requests
  // first and answer at the same time: Send writes the request and returns;
  // Receive reads its reply into `output`.
  void Send(const std::string& input);
  void Receive(std::string& output);

 private:
  pid_t pid_ = -1;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  int to_worker_ = -1;
  int from_worker_ = -1;
};

}  // namespace korvel_bench

#endif  // BENCH_PYTHON_PEERS_H_
