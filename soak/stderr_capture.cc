/*
 * Counts the lines written to descriptor 2 by routing them through a pipe. The constructor swaps
 * the descriptor and starts a thread that splits the bytes into lines and sorts them into
 * summary_. Finish swaps the descriptor back, which ends the thread's loop, and joins it before
 * handing out summary_, which no lock guards.
 */
#include "soak/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "plugin/channel_client.h"

namespace korvel_soak {
namespace {

constexpr size_t kMaxSamples = 5;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

StderrCapture::StderrCapture() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) ThrowErrno("pipe2");
  // Text buffered before the switch goes to the original standard error and stays uncounted.
  std::cerr.flush();
  std::fflush(stderr);
  saved_stderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved_stderr_ < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
    // The close calls may overwrite errno, so the cause is kept first.
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    if (saved_stderr_ >= 0) close(saved_stderr_);
    throw std::system_error(error, std::generic_category(), "redirecting fd 2");
  }
  // Descriptor 2 is now the only write end, so restoring it ends the reading.
  close(ends[1]);
  read_end_ = ends[0];
  reader_ = std::thread(&StderrCapture::Read, this);
}

StderrCapture::~StderrCapture() { Finish(); }

StderrSummary StderrCapture::Finish() {
  if (finished_) return summary_;
  finished_ = true;
  // Text still buffered must enter the pipe before descriptor 2 is switched back.
  std::cerr.flush();
  std::fflush(stderr);
  dup2(saved_stderr_, STDERR_FILENO);
  close(saved_stderr_);
  reader_.join();
  close(read_end_);
  return summary_;
}

void StderrCapture::Read() {
  std::string pending;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(read_end_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    // A read may end mid-line: "ab\ncd" sorts "ab", moves start to 3 and leaves "cd" for the next
    // read to complete.
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
      Sort(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  // A last line without a newline counts too.
  if (!pending.empty()) Sort(pending);
}

void StderrCapture::Sort(const std::string& line) {
  ++summary_.lines;
  bool problem = true;
  if (StartsWith(line, "Python call failed: ")) {
    ++summary_.call_failed_entries;
    // Counted, but kept out of the problem samples.
    problem = false;
  } else if (korvel_test::IsNoReplyLine(line)) {
    ++summary_.failed_to_respond;
  } else if (korvel_test::IsSecondReplyLine(line)) {
    ++summary_.duplicate_replies;
  } else if (StartsWith(line, "Python init failed: ")) {
    ++summary_.init_failed;
  } else {
    problem = false;
  }
  if (problem && summary_.problem_samples.size() < kMaxSamples) {
    summary_.problem_samples.push_back(line);
  }
}

}  // namespace korvel_soak
