#ifndef SOAK_STDERR_CAPTURE_H_
#define SOAK_STDERR_CAPTURE_H_

#include <string>
#include <thread>
#include <vector>

namespace korvel_soak {

// What the process wrote to standard error while captured, sorted into the
// lines the soak looks for. Only counts and a few samples are kept, so a
// million failure entries cost no memory.
struct StderrSummary {
  long lines = 0;
  // Lines that begin an entry "Python call failed: ...".
  long call_failed_entries = 0;
  // The client wrapper's lines for a call answered never or twice.
  long failed_to_respond = 0;
  long duplicate_replies = 0;
  // Lines beginning "Python init failed: ".
  long init_failed = 0;
  // The first few of the lines counted as problems above.
  std::vector<std::string> problem_samples;
};

// Points file descriptor 2 at a pipe that a thread of its own reads, so that
// whatever the plugin, the client wrapper or Python writes there is seen,
// however much of it there is. Finish (or the destructor) puts the original
// standard error back.
class StderrCapture {
 public:
  // Throws std::system_error when the pipe or the redirection fails.
  StderrCapture();
  ~StderrCapture();

  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error, reads what remains in the pipe and returns the
  // summary. Only the first call does anything.
  StderrSummary Finish();

 private:
  void Read();
  void Sort(const std::string& line);

  int saved_stderr_ = -1;
  int read_end_ = -1;
  bool finished_ = false;
  StderrSummary summary_;
  std::thread reader_;
};

}  // namespace korvel_soak

#endif  // SOAK_STDERR_CAPTURE_H_
