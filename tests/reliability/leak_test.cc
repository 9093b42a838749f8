// Calls that leave nothing behind. For each road a "pythonCall" can take (a
// success with each result type, each failure kind of doc/scripts.md's table, a
// refused call, a failed start-up), many calls through the plugin's export
// leave the interpreter's count of allocated blocks and the process's resident
// memory where they were after a warm-up.
//
// Why both measures: a reference kept on a small object (the input text, a
// result, an exception) is one pymalloc block per call, far too small for the
// resident memory to show but exactly what sys.getallocatedblocks() counts; a
// large object or a C++ allocation that is never freed is not a pymalloc block
// but shows in the resident memory. So every road alternates a short input
// with a long one.

#include <Python.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "common/scratch_folder.h"
#include "plugin/channel_client.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_TEST_ASAN 1
#endif
#endif

namespace korvel_test {
namespace {

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";

// Calls before the first measurement: caches that fill once (the module
// cache, sys.path's entries, linecache for tracebacks, interned names) are
// full by then.
constexpr long kWarmUpCalls = 200;
// The calls of the first measured window; the second has twice as many.
constexpr long kWindowCalls = 4000;
// Half the calls carry a long input (and get a long reply or message).
constexpr size_t kLongInputBytes = 8 * 1024;

// The probe's full collection also empties the interpreter's free lists,
// which the calls after it fill again: a growth of a few hundred blocks after
// every measurement, the same however many calls follow. So the leak is
// measured as the second window's growth minus the first's, which cancels
// that and leaves the growth of kWindowCalls calls. A leak of one small object
// per call makes it kWindowCalls (of one per short call, half that); a steady
// road moves it by a few blocks, the import failures by up to about 350 on
// some runs, whatever the window's length (the layout of the interpreter's
// dicts and sets). 600 sits between: well above that noise, a third of the
// slowest leak it must see.
constexpr long kMaxBlockGrowth = 600;
// One long input (8 KiB) kept every other call is 48 MiB over both windows;
// a steady road moves the resident memory by the allocator's slack, well
// under 1 MiB in practice. The bound sits between.
constexpr double kMaxResidentGrowthMib = 2;

double ResidentMib() {
  long size = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return static_cast<double>(resident) *
         static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

std::string Input(long i) {
  if (i % 2 == 0) return "short " + std::to_string(i);
  std::string text(kLongInputBytes, 'x');
  return text + std::to_string(i);
}

// Standard error goes to /dev/null while it lives: every failing call writes
// its entry there, and thousands of them would only bury a test's output.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// What a road of a call must answer, checked on every call so that a road
// that stopped being itself (a fixture fault) does not pass as steady.
enum class Expect { kText, kTextStartingWith, kError };

struct Road {
  const char* name;
  const char* algorithm;
  const char* script;
  Expect expect;
  // kText: the reply's text for the i-th call; kTextStartingWith: its start;
  // kError: the error code.
  std::string (*answer)(long i);
  // Appended to every input (bytes that are not UTF-8, for one road).
  const char* input_suffix = "";
  // Left out of the arguments, for a call that is refused.
  const char* missing_key = nullptr;
};

EncodableValue Call(const std::string& folder, const std::string& algorithm,
                    const std::string& script, const std::string& input) {
  return PythonCallArguments(folder, kRuntimeFolder, algorithm, script, input);
}

std::string Upper(long i) {
  std::string text = Input(i);
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Text(const char* text) { return text; }

const Road kRoads[] = {
    {"str result", "upper", "main.py", Expect::kText, Upper},
    {"bytes result", "as_bytes", "main.py", Expect::kText, Input},
    {"bytearray result", "as_bytearray", "main.py", Expect::kText, Input},
    {"no script", "upper", "absent.py", Expect::kTextStartingWith,
     [](long) { return Text("Python script not found: "); }},
    {"empty script name", "upper", "", Expect::kText,
     [](long) { return Text("ValueError: Empty module name"); }},
    {"folder without __init__.py", "upper", "plain_folder",
     Expect::kTextStartingWith,
     [](long) {
       return Text("ModuleNotFoundError: No module named 'plain_folder'");
     }},
    {"syntax error", "syntax_error", "main.py", Expect::kTextStartingWith,
     [](long) { return Text("SyntaxError: "); }},
    {"raising import", "raising_import", "main.py", Expect::kTextStartingWith,
     [](long) { return Text("RuntimeError: at import"); }},
    {"missing import", "missing_import", "main.py", Expect::kTextStartingWith,
     [](long) {
       return Text(
           "ModuleNotFoundError: No module named 'korvel_no_such_module'");
     }},
    {"no process", "no_process", "main.py", Expect::kText,
     [](long) {
       return Text("AttributeError: module 'main' has no attribute 'process'");
     }},
    {"process not callable", "not_callable", "main.py", Expect::kText,
     [](long) { return Text("TypeError: 'int' object is not callable"); }},
    {"process raises", "raises", "main.py", Expect::kTextStartingWith,
     [](long i) { return "ValueError: refused " + Input(i) + "\n\nAt:\n"; }},
    {"result of another type", "returns_none", "main.py",
     Expect::kTextStartingWith,
     [](long) { return Text("Unable to cast Python instance"); }},
    {"str result not encodable", "surrogate", "main.py",
     Expect::kTextStartingWith,
     [](long) { return Text("Unable to cast Python instance"); }},
    {"input not UTF-8", "upper", "main.py", Expect::kTextStartingWith,
     [](long) { return Text("UnicodeDecodeError: "); }, "\xFF"},
    {"refused call", "upper", "main.py", Expect::kError,
     [](long) { return Text("BAD_ARGS"); }, "", "scriptName"},
};

EncodableValue Arguments(const Road& road, const std::string& folder, long i) {
  EncodableValue arguments =
      Call(folder, road.algorithm, road.script, Input(i) + road.input_suffix);
  if (road.missing_key)
    std::get<EncodableMap>(arguments).erase(EncodableValue(road.missing_key));
  return arguments;
}

// A plugin registered with a test engine, with one fixture script per road
// and a probe that reports the interpreter's allocated blocks.
class LeakTest : public testing::Test {
 protected:
  LeakTest() {
    KorvelPluginCApiRegisterWithRegistrar(engine_.registrar());
    const std::pair<const char*, const char*> scripts[] = {
        {"upper/main.py", "def process(s):\n    return s.upper()\n"},
        {"as_bytes/main.py", "def process(s):\n    return s.encode()\n"},
        {"as_bytearray/main.py",
         "def process(s):\n    return bytearray(s.encode())\n"},
        {"syntax_error/main.py", "def process(s)\n    return s\n"},
        {"raising_import/main.py", "raise RuntimeError('at import')\n"},
        {"missing_import/main.py", "import korvel_no_such_module\n"},
        {"no_process/main.py", "x = 1\n"},
        {"not_callable/main.py", "process = 5\n"},
        {"raises/main.py",
         "def process(s):\n    raise ValueError('refused ' + s)\n"},
        {"returns_none/main.py", "def process(s):\n    return None\n"},
        {"surrogate/main.py", "def process(s):\n    return s + '\\ud800'\n"},
        {"probe/main.py",
         "import gc, sys\n"
         "def process(s):\n"
         "    gc.collect()\n"
         "    return str(sys.getallocatedblocks())\n"},
    };
    for (const auto& [file, text] : scripts) folder_.Write(file, text);
    folder_.MakeFolder("upper/plain_folder");
  }

  Reply Send(const EncodableValue& arguments) {
    const Reply reply = korvel_test::Send(engine_, "pythonCall", arguments);
    // The engine's log of C API calls would be the test's own growth.
    engine_.ClearHostCalls();
    return reply;
  }

  // The interpreter's allocated blocks after a collection; the resident
  // memory is read first, so that the probe's own call does not count.
  void Measure(long& blocks, double& resident_mib) {
    resident_mib = ResidentMib();
    const Reply reply = Send(Call(folder_.str(), "probe", "main.py", ""));
    blocks = std::strtol(reply.text().c_str(), nullptr, 10);
  }

  // Empty when the reply is the one the road must give, else what is wrong.
  static std::string Mismatch(const Road& road, long i, const Reply& reply) {
    if (reply.response_count != 1) {
      return std::to_string(reply.response_count) + " replies";
    }
    const std::string answer = road.answer(i);
    if (road.expect == Expect::kError) {
      return reply.kind == Reply::Kind::kError && reply.code == answer
                 ? ""
                 : "not the error " + answer;
    }
    if (reply.kind != Reply::Kind::kSuccess) return "not a success reply";
    const std::string text = reply.text();
    const bool matches = road.expect == Expect::kText
                             ? text == answer
                             : text.rfind(answer, 0) == 0;
    return matches ? "" : "reply " + text.substr(0, 120);
  }

  flutter_test_engine::TestEngine engine_;
  ScratchFolder folder_;
};

TEST_F(LeakTest, EveryRoadOfACallLeavesBlocksAndMemoryFlat) {
  // Start the interpreter and fill what fills once.
  ASSERT_EQ(Send(Call(folder_.str(), "upper", "main.py", "go")).text(), "GO");
  const char* python_malloc = std::getenv("PYTHONMALLOC");
  const bool counts_blocks =
      python_malloc == nullptr || std::string(python_malloc) != "malloc";

  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    std::string first_mismatch;
    long mismatches = 0;
    long blocks[3] = {};
    double resident[3] = {};
    {
      QuietStderr quiet;
      const long ends[3] = {kWarmUpCalls, kWarmUpCalls + kWindowCalls,
                            kWarmUpCalls + 3 * kWindowCalls};
      long i = 0;
      for (int window = 0; window < 3; ++window) {
        for (; i < ends[window]; ++i) {
          const Reply reply = Send(Arguments(road, folder_.str(), i));
          const std::string mismatch = Mismatch(road, i, reply);
          if (!mismatch.empty() && mismatches++ == 0) first_mismatch = mismatch;
        }
        Measure(blocks[window], resident[window]);
      }
    }
    EXPECT_EQ(mismatches, 0) << "first: " << first_mismatch;
    if (counts_blocks) {
      // A count of 0 would mean that the probe did not answer.
      EXPECT_GT(blocks[0], 0);
      EXPECT_LE((blocks[2] - blocks[1]) - (blocks[1] - blocks[0]),
                kMaxBlockGrowth)
          << "blocks after the warm-up " << blocks[0] << ", after "
          << kWindowCalls << " calls " << blocks[1] << ", after "
          << 2 * kWindowCalls << " more " << blocks[2];
    }
#if !defined(KORVEL_TEST_ASAN)
    // AddressSanitizer keeps freed memory in quarantine: there the resident
    // memory grows by design, and its leak check covers C++ allocations.
    EXPECT_LE(resident[2] - resident[0], kMaxResidentGrowthMib)
        << resident[0] << " MiB after the warm-up, " << resident[2]
        << " MiB at the end";
#endif
  }
  // The probe and the bound mean something only while PYTHONMALLOC=malloc is
  // not set (then every object is malloc's and the count is 0): the sanitizer
  // script's second run sets it, its first does not.
  if (!counts_blocks) std::cout << "PYTHONMALLOC=malloc: blocks not counted\n";
}

// The reference counts of the long-lived objects a call touches: the
// script's module, its `process`, and the objects it returns or raises with.
// A reference kept on one of them per call grows no memory (the object
// lives anyway), so the blocks and the resident memory above cannot see it:
// on every road the counts are where they were after a warm-up, 1,000 calls
// later. (The road without an output hook is the bridge's own: bridge_test.)
TEST_F(LeakTest, LongLivedObjectsKeepTheirReferenceCounts) {
  folder_.Write("counted/main.py", R"py(
import gc, sys, types
TEXT = "the same text every time"
BYTES = b"the same bytes every time"
NOT_TEXT = object()
def counts():
    module = next(m for m in gc.get_referrers(globals())
                  if isinstance(m, types.ModuleType))
    return " ".join(str(sys.getrefcount(o))
                    for o in (module, process, TEXT, BYTES, NOT_TEXT))
def process(s):
    if s == "counts":
        return counts()
    if s == "text":
        return TEXT
    if s == "bytes":
        return BYTES
    if s == "not text":
        return NOT_TEXT
    if s == "raise":
        raise ValueError(TEXT, BYTES, NOT_TEXT)
    while True:
        pass
)py");
  const struct {
    const char* input;
    int64_t timeout_ms;
  } roads[] = {{"text", 0},
               {"bytes", 0},
               {"not text", 0},
               {"raise", 0},
               {"spin", 1}};  // the last one times out
  const auto call = [this](const char* input, int64_t timeout_ms) {
    return Send(PythonCallArguments(folder_.str(), kRuntimeFolder, "counted",
                                    "main.py", input, timeout_ms));
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.input);
    QuietStderr quiet;
    for (int i = 0; i < 20; ++i) call(road.input, road.timeout_ms);
    const std::string before = call("counts", 0).text();
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
      answered += call(road.input, road.timeout_ms).response_count;
    }
    EXPECT_EQ(answered, 1000);
    EXPECT_EQ(call("counts", 0).text(), before);
    EXPECT_FALSE(before.empty());
  }
}

// The start-up and finalisation of an interpreter by the C API alone, as a
// baseline: CPython itself keeps about 160 KiB of each interpreter's life
// after Py_FinalizeEx, so the process grows by that much
// per start whoever starts it (seen with 3.13.0 and 3.13.5 on Linux).
void StartAndFinaliseAnInterpreter() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  PyRun_SimpleString("import sys\nsys.path.insert(0, '/opt/korvel-rt')\n");
  Py_FinalizeEx();
}

// A failed start-up is undone completely, every time: the interpreter it
// started is finalised, and the process keeps no more of it than CPython
// itself keeps of any interpreter. In a process of its own (each test is),
// where no call has started the interpreter yet.
TEST_F(LeakTest, RepeatedFailedStartUpsKeepNoMoreThanCPythonItself) {
  // Invalid UTF-8 in "pythonFolder" fails after CPython has started.
  const EncodableValue arguments = PythonCallArguments(
      folder_.str(), "/opt/korvel-rt\xC3", "upper", "main.py", "x");
#if defined(KORVEL_TEST_ASAN)
  constexpr long kStarts = 10;  // memory is not compared: a few suffice
#else
  constexpr long kStarts = 200;
#endif
  long failures = 0;
  [[maybe_unused]] double resident[3] = {};  // compared only without ASan
  {
    QuietStderr quiet;
    auto fail_to_start = [&] {
      const Reply reply = Send(arguments);
      if (reply.response_count == 1 && reply.kind == Reply::Kind::kError &&
          reply.code == "PY_INIT_FAILED") {
        ++failures;
      }
    };
    for (long i = 0; i < 20; ++i) fail_to_start();  // warm-up
    resident[0] = ResidentMib();
    for (long i = 0; i < kStarts; ++i) StartAndFinaliseAnInterpreter();
    resident[1] = ResidentMib();
    for (long i = 0; i < kStarts; ++i) fail_to_start();
    resident[2] = ResidentMib();
  }
  EXPECT_EQ(failures, 20 + kStarts);
#if !defined(KORVEL_TEST_ASAN)
  // A failed start-up that kept its interpreter's objects (its modules, its
  // state) would keep a megabyte or more each time.
  const double baseline = resident[1] - resident[0];
  EXPECT_LE(resident[2] - resident[1], baseline + kMaxResidentGrowthMib)
      << kStarts << " failed start-ups grew the resident memory by "
      << resident[2] - resident[1] << " MiB, as many bare interpreters by "
      << baseline;
#endif
  // The start-up still works after all of them.
  EXPECT_EQ(Send(Call(folder_.str(), "upper", "main.py", "go")).text(), "GO");
}

}  // namespace
}  // namespace korvel_test
