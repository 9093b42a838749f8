// korvel_soak: drives a million "pythonCall"s through the test engine and the
// exported registration function, as an app's Dart side would, first for one
// algorithm and then alternating between several, and checks that
//   - every call gets exactly one reply, and the reply it must get;
//   - standard error holds one "Python call failed" entry per failing call and
//     no line of the client wrapper for a call answered never or twice;
//   - sys.path does not grow, and neither do the process's resident memory
//     and the interpreter's count of allocated blocks, between the first
//     thousand calls and the last.
// Prints the figures and exits with 1 when a check fails.

#include <korvel/korvel_plugin_c_api.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/scratch_folder.h"
#include "plugin/channel_client.h"
#include "soak/stderr_capture.h"

namespace korvel_soak {
namespace {

using korvel_test::EncodeCall;
using korvel_test::PythonCallArguments;
using korvel_test::Reply;

constexpr char kUsage[] =
    "usage: korvel_soak [--calls N] [--outstanding K] [--examples DIR]\n"
    "                   [--max-rss-growth-mib M] [--max-block-growth B]\n"
    "Sends N \"pythonCall\"s (default 1000000) for the example algorithm\n"
    "word_stats, then N alternating between word_stats, slugger (from DIR,\n"
    "default the source tree's examples/algorithms) and scripts of its own:\n"
    "one returning bytes, and failures (one raising, one without process(),\n"
    "one returning None, one missing). Fails when a call gets no reply,\n"
    "two or a wrong one, when standard error shows such a call, or when "
    "sys.path,\n"
    "the resident memory (more than M MiB, default 16) or the interpreter's\n"
    "allocated blocks (more than B, default 10000) grow after the first 1000\n"
    "calls of a run. With K above 1 (at most 1000000), up to K calls are sent\n"
    "before the oldest one's reply is awaited, and the replies must come in "
    "the\n"
    "calls' order. The memory figures mean something only in a build\n"
    "without sanitizers, whose allocator keeps freed memory for a while.\n";

constexpr long kEarlyCalls = 1000;

// Scripts of the soak's own, beside the copied examples.
constexpr char kReverseScript[] =
    "def process(text):\n"
    "    return text.encode()[::-1]\n";
constexpr char kRaiserScript[] =
    "def process(text):\n"
    "    raise ValueError('refused ' + text)\n";
// Two more failure kinds: no process() at all, and a result of another type.
constexpr char kNoProcessScript[] = "count = 0\n";
constexpr char kReturnsNoneScript[] =
    "def process(text):\n"
    "    return None\n";
// Reports sys.path's length and the interpreter's allocated blocks, after a
// collection so that garbage waiting for one does not count.
constexpr char kProbeScript[] =
    "import gc\n"
    "import sys\n"
    "\n"
    "def process(text):\n"
    "    gc.collect()\n"
    "    return f'{len(sys.path)} {sys.getallocatedblocks()}'\n";

struct Options {
  long calls = 1000000;
  // Calls sent before the oldest one's reply is awaited.
  long outstanding = 1;
  std::filesystem::path examples = KORVEL_SOAK_EXAMPLES;
  double max_rss_growth_mib = 16;
  long max_block_growth = 10000;
};

// One algorithm the soak calls: the input of the run's i-th call, and whether
// a reply is the one that the algorithm's n-th call in this process must get.
struct Algorithm {
  const char* name;
  std::string (*input)(long i);
  bool (*matches)(const std::string& input, long nth, const std::string& reply);
  bool fails;      // answered with a failure text, and an entry on stderr
  long calls = 0;  // in this run's interpreter so far
};

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Algorithm WordStats() {
  return {"word_stats",
          [](long i) { return "The fox and the dog " + std::to_string(i); },
          [](const std::string&, long nth, const std::string& reply) {
            // Its module-level counter shows that the module is loaded once.
            return reply ==
                   "{\"words\": 6, \"top\": [[\"the\", 2], [\"fox\", 1], "
                   "[\"and\", 1]], \"call\": " +
                       std::to_string(nth) + "}";
          },
          false};
}

Algorithm Slugger() {
  return {
      "slugger", [](long i) { return "Grüße aus Köln #" + std::to_string(i); },
      [](const std::string& input, long, const std::string& reply) {
        return reply == "grusse-aus-koln-" + input.substr(input.find('#') + 1);
      },
      false};
}

Algorithm Reverse() {
  return {"reverse", [](long i) { return "reverse " + std::to_string(i); },
          [](const std::string& input, long, const std::string& reply) {
            return reply == std::string(input.rbegin(), input.rend());
          },
          false};
}

Algorithm Raiser() {
  return {"raiser", [](long i) { return "call " + std::to_string(i); },
          [](const std::string& input, long, const std::string& reply) {
            return reply.rfind("ValueError: refused " + input + "\n\nAt:\n",
                               0) == 0 &&
                   EndsWith(reply, "/raiser/main.py(2): process\n");
          },
          true};
}

Algorithm NoProcess() {
  return {"no_process", [](long i) { return "call " + std::to_string(i); },
          [](const std::string&, long, const std::string& reply) {
            return reply ==
                   "AttributeError: module 'main' has no attribute 'process'";
          },
          true};
}

Algorithm ReturnsNone() {
  return {
      "returns_none", [](long i) { return "call " + std::to_string(i); },
      [](const std::string&, long, const std::string& reply) {
        return reply.rfind(
                   "Unable to cast Python instance of type <class 'NoneType'>",
                   0) == 0;
      },
      true};
}

// An algorithm folder without its script.
Algorithm Missing() {
  return {"missing", [](long i) { return "call " + std::to_string(i); },
          [](const std::string&, long, const std::string& reply) {
            return reply.rfind("Python script not found: ", 0) == 0 &&
                   EndsWith(reply, "/missing/main.py");
          },
          true};
}

double ResidentMib() {
  long size = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return static_cast<double>(resident) *
         static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// What one moment of a run looks like from outside and from Python.
struct Sample {
  double rss_mib = 0;
  long path_entries = -1;
  long blocks = -1;
};

struct RunFigures {
  std::string title;
  std::string algorithms;
  long calls = 0;
  long replies = 0;        // responses counted by the engine, over all calls
  long not_one_reply = 0;  // calls with no response or more than one
  long wrong = 0;          // calls whose one reply was not the expected one
  long failing_calls = 0;  // calls of an algorithm that fails on purpose
  std::vector<std::string> wrong_samples;
  Sample early;
  Sample last;
  double seconds = 0;
};

class Soak {
 public:
  explicit Soak(const Options& options) : options_(options) {
    std::filesystem::copy(options.examples, folder_.path(),
                          std::filesystem::copy_options::recursive);
    folder_.Write("reverse/main.py", kReverseScript);
    folder_.Write("raiser/main.py", kRaiserScript);
    folder_.Write("no_process/main.py", kNoProcessScript);
    folder_.Write("returns_none/main.py", kReturnsNoneScript);
    folder_.MakeFolder("missing");
    folder_.Write("probe/main.py", kProbeScript);
    python_folder_ = (folder_.path() / "runtime").string();
  }

  // Sends options.calls calls through a newly registered engine, to the
  // given algorithms in turn.
  RunFigures Run(const char* title, std::vector<Algorithm*> algorithms) {
    RunFigures figures;
    figures.title = title;
    for (const Algorithm* algorithm : algorithms) {
      if (!figures.algorithms.empty()) figures.algorithms += ", ";
      figures.algorithms += algorithm->name;
    }
    // A new engine, and with it a fresh interpreter: the last one ended
    // with the previous run's engine.
    for (Algorithm* algorithm : algorithms) algorithm->calls = 0;
    flutter_test_engine::TestEngine engine;
    KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
    const auto start = std::chrono::steady_clock::now();
    // The calls sent whose replies are still to be awaited, oldest first.
    std::deque<Sent> sent;
    for (long i = 0; i < options_.calls; ++i) {
      Algorithm& algorithm =
          *algorithms[static_cast<size_t>(i) % algorithms.size()];
      ++algorithm.calls;
      sent.push_back(Sent{&algorithm, algorithm.input(i), algorithm.calls, 0});
      sent.back().pending = Post(engine, algorithm.name, sent.back().input);
      if (static_cast<long>(sent.size()) >= options_.outstanding) {
        Check(sent.front(), korvel_test::Await(engine, sent.front().pending),
              figures);
        sent.pop_front();
      }
      if (i + 1 == std::min(kEarlyCalls, options_.calls)) {
        figures.early = Measure(engine);
      }
    }
    for (; !sent.empty(); sent.pop_front()) {
      Check(sent.front(), korvel_test::Await(engine, sent.front().pending),
            figures);
    }
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    figures.last = Measure(engine);
    return figures;
  }

 private:
  // One call sent: to which algorithm, with what, as its how-manieth.
  struct Sent {
    Algorithm* algorithm;
    std::string input;
    long nth;
    flutter_test_engine::TestEngine::PendingDelivery pending;
  };

  // Counts `reply` to `call` in `figures`. A reply that comes out of order
  // does not match: word_stats' replies carry its call count.
  static void Check(const Sent& call, const Reply& reply, RunFigures& figures) {
    const Algorithm& algorithm = *call.algorithm;
    ++figures.calls;
    if (algorithm.fails) ++figures.failing_calls;
    figures.replies += reply.response_count;
    if (reply.response_count != 1) {
      ++figures.not_one_reply;
    } else if (reply.kind != Reply::Kind::kSuccess ||
               !algorithm.matches(call.input, call.nth, reply.text())) {
      if (++figures.wrong <= 3) {
        figures.wrong_samples.push_back(std::string(algorithm.name) + ": " +
                                        reply.text().substr(0, 200));
      }
    }
  }

  flutter_test_engine::TestEngine::PendingDelivery Post(
      flutter_test_engine::TestEngine& engine, const std::string& algorithm,
      const std::string& input) {
    const auto pending = engine.Post(
        "korvel", EncodeCall("pythonCall",
                             PythonCallArguments(folder_.str(), python_folder_,
                                                 algorithm, "main.py", input)));
    // The test engine logs every C API call for tests to look at; a million
    // calls' log would be the soak's own growth. Cleared now and then only:
    // the Python thread adds to it meanwhile.
    if (++posted_ % 1024 == 0) engine.ClearHostCalls();
    return pending;
  }

  // Waits for the reply, which comes from korvel's Python thread.
  Reply Call(flutter_test_engine::TestEngine& engine,
             const std::string& algorithm, const std::string& input) {
    return korvel_test::Await(engine, Post(engine, algorithm, input));
  }

  // The resident memory first, so that the probe's own call does not count.
  Sample Measure(flutter_test_engine::TestEngine& engine) {
    Sample sample;
    sample.rss_mib = ResidentMib();
    const Reply reply = Call(engine, "probe", "");
    std::istringstream(reply.text()) >> sample.path_entries >> sample.blocks;
    return sample;
  }

  const Options& options_;
  unsigned long posted_ = 0;
  ScratchFolder folder_;
  std::string python_folder_;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 == argc) return false;
    const char* value = argv[++i];
    char* end = nullptr;
    if (flag == "--calls") {
      options.calls = std::strtol(value, &end, 10);
      if (options.calls <= 0) return false;
    } else if (flag == "--outstanding") {
      options.outstanding = std::strtol(value, &end, 10);
      if (options.outstanding <= 0 || options.outstanding > 1000000)
        return false;
    } else if (flag == "--examples") {
      options.examples = value;
      continue;
    } else if (flag == "--max-rss-growth-mib") {
      options.max_rss_growth_mib = std::strtod(value, &end);
    } else if (flag == "--max-block-growth") {
      options.max_block_growth = std::strtol(value, &end, 10);
    } else {
      return false;
    }
    if (end == value || *end != '\0') return false;
  }
  return true;
}

void PrintRun(const RunFigures& run) {
  std::printf(
      "%s (%s): %ld calls, %ld replies, %ld without exactly one reply, "
      "%ld wrong; %.1f s (%.0f calls/s)\n",
      run.title.c_str(), run.algorithms.c_str(), run.calls, run.replies,
      run.not_one_reply, run.wrong, run.seconds, run.calls / run.seconds);
  std::printf(
      "  resident memory: %.2f MiB after %ld calls, %.2f MiB after the last "
      "(%+.2f MiB)\n",
      run.early.rss_mib, std::min(kEarlyCalls, run.calls), run.last.rss_mib,
      run.last.rss_mib - run.early.rss_mib);
  std::printf("  sys.path: %ld entries after %ld calls, %ld after the last\n",
              run.early.path_entries, std::min(kEarlyCalls, run.calls),
              run.last.path_entries);
  std::printf(
      "  interpreter's allocated blocks: %ld after %ld calls, %ld after the "
      "last (%+ld)\n",
      run.early.blocks, std::min(kEarlyCalls, run.calls), run.last.blocks,
      run.last.blocks - run.early.blocks);
  for (const std::string& sample : run.wrong_samples) {
    std::printf("  wrong reply: %s\n", sample.c_str());
  }
}

// Adds a line to `failures` for each check that `run` fails.
void CheckRun(const RunFigures& run, const Options& options,
              std::vector<std::string>& failures) {
  auto fail = [&](const std::string& what) {
    failures.push_back(run.title + ": " + what);
  };
  if (run.replies != run.calls) fail("replies differ from calls");
  if (run.not_one_reply != 0) fail("calls without exactly one reply");
  if (run.wrong != 0) fail("wrong replies");
  if (run.early.path_entries < 0 || run.last.path_entries < 0) {
    fail("the probe did not answer");
  } else if (run.last.path_entries != run.early.path_entries) {
    fail("sys.path grew");
  }
  if (run.last.rss_mib - run.early.rss_mib > options.max_rss_growth_mib) {
    fail("resident memory grew");
  }
  if (run.last.blocks - run.early.blocks > options.max_block_growth) {
    fail("the interpreter's allocated blocks grew");
  }
}

int Main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << kUsage;
    return 2;
  }
  Algorithm word_stats = WordStats();
  Algorithm slugger = Slugger();
  Algorithm reverse = Reverse();
  Algorithm raiser = Raiser();
  Algorithm no_process = NoProcess();
  Algorithm returns_none = ReturnsNone();
  Algorithm missing = Missing();

  Soak soak(options);
  std::vector<RunFigures> runs;
  StderrSummary errors;
  {
    StderrCapture capture;
    runs.push_back(soak.Run("one algorithm", {&word_stats}));
    runs.push_back(
        soak.Run("alternating", {&word_stats, &slugger, &reverse, &raiser,
                                 &no_process, &returns_none, &missing}));
    errors = capture.Finish();
  }

  std::vector<std::string> failures;
  long failing_calls = 0;
  for (const RunFigures& run : runs) {
    PrintRun(run);
    CheckRun(run, options, failures);
    failing_calls += run.failing_calls;
  }
  std::printf(
      "standard error: %ld lines; %ld \"Python call failed\" entries for "
      "%ld failing calls; %ld \"Failed to respond\", %ld duplicate-reply, "
      "%ld \"Python init failed\" lines\n",
      errors.lines, errors.call_failed_entries, failing_calls,
      errors.failed_to_respond, errors.duplicate_replies, errors.init_failed);
  for (const std::string& line : errors.problem_samples) {
    std::printf("  %s\n", line.c_str());
  }
  if (errors.call_failed_entries != failing_calls) {
    failures.push_back(
        "a failing call without its one entry on standard error");
  }
  if (errors.failed_to_respond + errors.duplicate_replies +
          errors.init_failed !=
      0) {
    failures.push_back("standard error shows calls answered never or twice");
  }

  for (const std::string& failure : failures) {
    std::printf("FAILED: %s\n", failure.c_str());
  }
  if (failures.empty()) std::printf("all checks passed\n");
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace korvel_soak

int main(int argc, char** argv) {
  try {
    return korvel_soak::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_soak: %s\n", e.what());
    return 1;
  }
}
