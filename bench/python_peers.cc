/*
 * Starts Python interpreters as child processes and exchanges UTF-8 text with them over two pipes.
 * RunProcessPerCall spends one interpreter on each text and marks the end of the input by closing
 * the pipe; PipeWorker keeps its interpreter and puts a four-byte length before each text instead.
 * Both load the script with the same Python prelude and start the child through Spawn, with the
 * environment array that PeerEnvironment owns. A worker's replies carry no identification, so each
 * Send must be matched by one Receive.
 */
#include "python_peers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace korvel_bench {
namespace {

// The interpreter of the CPython that the build found.
constexpr char kPython[] = KORVEL_BENCH_PYTHON;

constexpr char kLoadScript[] =
    "import importlib.util, sys\n"
    "spec = importlib.util.spec_from_file_location('main', sys.argv[1])\n"
    "module = importlib.util.module_from_spec(spec)\n"
    "spec.loader.exec_module(module)\n";

// read() returns only at the end of input, so the parent has to close its writing end before an
// answer can come.
constexpr char kOneCall[] =
    "data = sys.stdin.buffer.read().decode('utf-8')\n"
    "sys.stdout.buffer.write(module.process(data).encode('utf-8'))\n";

// Fewer than four bytes of head mean that the parent has closed the pipe, which ends the loop and
// the process. The flush is needed because standard output on a pipe is buffered: without it a
// short reply would stay in the worker while the parent waits for it.
constexpr char kWorkerLoop[] =
    "read = sys.stdin.buffer.read\n"
    "write = sys.stdout.buffer.write\n"
    "flush = sys.stdout.buffer.flush\n"
    "process = module.process\n"
    "while True:\n"
    "    head = read(4)\n"
    "    if len(head) < 4:\n"
    "        break\n"
    "    data = read(int.from_bytes(head, 'little')).decode('utf-8')\n"
    "    out = process(data).encode('utf-8')\n"
    "    write(len(out).to_bytes(4, 'little'))\n"
    "    write(out)\n"
    "    flush()\n";

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A pipe's two ends, closed on destruction unless taken.
struct Pipe {
  // Close-on-exec keeps these descriptors out of other children. If a later worker inherited the
  // writing end of an earlier one, closing it here would not end the earlier worker's input. The
  // copies that Spawn makes as descriptors 0 and 1 do not carry the flag and so survive the exec.
  Pipe() {
    if (pipe2(ends, O_CLOEXEC) != 0) ThrowErrno("pipe2");
  }
  ~Pipe() {
    for (int end : ends) {
      if (end >= 0) close(end);
    }
  }
  // The caller now has to close the descriptor; the -1 makes the destructor skip it.
  int Take(int index) {
    const int end = ends[index];
    ends[index] = -1;
    return end;
  }
  int ends[2];
};

// Starts kPython with `code` and `script` as its argument, its standard input
// and output on the given pipe ends.
pid_t Spawn(const std::string& code, const std::string& script, int stdin_end,
            int stdout_end, const PeerEnvironment& environment) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_end, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_end, 1);
  std::vector<std::string> args = {kPython, "-c", code, script};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must therefore stay unchanged until
  // posix_spawn returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(),
                                environment.get());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, hence no ThrowErrno here.
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "posix_spawn");
  }
  return pid;
}

// Goes on after partial writes by moving `parts` forward, so the caller's array is changed. With a
// head of 4 bytes, a text of 10 and 6 written, the head is dropped and the text goes on from its
// byte 2 with 8 left.
void WriteAll(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t written = writev(fd, parts, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("write to python");
    }
    size_t left = static_cast<size_t>(written);
    // The test is >= so that an empty part is dropped as well; otherwise an empty text would keep
    // the outer loop running.
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

void WriteAll(int fd, const char* data, size_t size) {
  iovec part = {const_cast<char*>(data), size};
  WriteAll(fd, &part, 1);
}

// Reads at least `least` and at most `size` bytes; returns how many.
size_t ReadAtLeast(int fd, char* data, size_t size, size_t least) {
  size_t got = 0;
  while (got < least) {
    const ssize_t now = read(fd, data + got, size - got);
    if (now < 0 && errno == EINTR) continue;
    if (now <= 0) throw std::runtime_error("python closed its output");
    got += static_cast<size_t>(now);
  }
  return got;
}

void Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

PeerEnvironment::PeerEnvironment(const std::vector<std::string>& extra)
    : entries_(extra) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name keeps its "=", so that "PATH=" does not match an entry such as "PATHS=x".
    const std::string name = text.substr(0, text.find('=') + 1);
    const bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
          return e.compare(0, name.size(), name) == 0;
        });
    if (!replaced) entries_.push_back(text);
  }
  // Taken only once `entries_` is complete, since a growing vector moves its strings.
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

std::string RunProcessPerCall(const std::string& script,
                              const std::string& input,
                              const PeerEnvironment& environment) {
  Pipe in;
  Pipe out;
  const pid_t pid = Spawn(std::string(kLoadScript) + kOneCall, script,
                          in.ends[0], out.ends[1], environment);
  // The parent drops its copies of the child's ends. While it held the writing end of `out`, the
  // read loop below would not see the end of the output.
  close(in.Take(0));
  close(out.Take(1));
  {
    // The child reads all of its input before it writes.
    const int to_child = in.Take(1);
    WriteAll(to_child, input.data(), input.size());
    close(to_child);
  }
  std::string output;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(out.ends[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  Wait(pid);
  return output;
}

PipeWorker::PipeWorker(const std::string& script,
                       const PeerEnvironment& environment) {
  Pipe in;
  Pipe out;
  pid_ = Spawn(std::string(kLoadScript) + kWorkerLoop, script, in.ends[0],
               out.ends[1], environment);
  to_worker_ = in.Take(1);
  from_worker_ = out.Take(0);
}

PipeWorker::~PipeWorker() {
  close(to_worker_);  // the worker ends at the end of its input
  close(from_worker_);
  Wait(pid_);
}

void PipeWorker::Send(const std::string& input) {
  // The length goes out lowest byte first: 300 is 0x012C and becomes 2C 01 00 00.
  const uint32_t size = static_cast<uint32_t>(input.size());
  char head[4] = {static_cast<char>(size), static_cast<char>(size >> 8),
                  static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
  // The frame in one system call: the worker wakes once per request.
  iovec parts[2] = {{head, sizeof(head)},
                    {const_cast<char*>(input.data()), input.size()}};
  WriteAll(to_worker_, parts, 2);
}

void PipeWorker::Receive(std::string& output) {
  // The reply's head and, for a short text, all of it in one read.
  size_t got = ReadAtLeast(from_worker_, buffer_.data(), buffer_.size(), 4);
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data());
  const size_t reply_size = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                            (static_cast<size_t>(bytes[3]) << 24);
  // With one request under way, nothing may follow its reply. A reply of 100 bytes can arrive as
  // 104 at once, and the last read then asks for none. Of 100000 bytes the first read brings at
  // most 65532 beside the head; the rest goes straight into `output`.
  if (got - 4 > reply_size) throw std::runtime_error("python said too much");
  output.resize(reply_size);
  std::memcpy(output.data(), buffer_.data() + 4, got - 4);
  ReadAtLeast(from_worker_, output.data() + (got - 4), reply_size - (got - 4),
              reply_size - (got - 4));
}

}  // namespace korvel_bench
